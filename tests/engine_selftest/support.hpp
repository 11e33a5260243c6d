#pragma once
// Shared pieces of the self-test suites that run against softgpu.

#include "tests/support/console_capture.hpp"
#include "tests/support/softgpu_switches.hpp"
