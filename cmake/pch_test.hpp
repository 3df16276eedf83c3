// The test binaries' precompiled header: the common one and GoogleTest.
#pragma once

#include "pch_common.hpp"

#include <future>
#include <gtest/gtest.h>
