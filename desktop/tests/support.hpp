// The helpers moved to the shared test library; this name stays for the
// tests that still include it.
#pragma once

#include "ql_test/support.hpp"
