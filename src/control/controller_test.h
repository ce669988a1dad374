// Fakes for controller tests: the components' fakes with the controller.
#pragma once

#include "control/controller.h"
#include "control/state/fakes_test.h"
