// glisk, Vexilo's embedded crash-safe key-value engine: what a user of the engine
// includes. The configuration (`glisk::Config`, opened into a `RunningConfig`), the
// engine's error and result types, and its byte string `glisk::IVec`.
#pragma once

#include "core/config.h"
#include "core/error.h"
#include "core/ivec.h"
#include "core/result.h"
