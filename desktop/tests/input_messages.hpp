// The host's input messages by their short names, for the tests that send them.
#pragma once

#include "host/input_message.hpp"

using quorlink_desktop::host::InputMessage;
using quorlink_desktop::host::KeyInput;
using quorlink_desktop::host::MouseInput;
using quorlink_desktop::host::ScrollInput;
using quorlink_desktop::host::TextInput;
