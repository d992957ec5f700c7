// glisk, Vexilo's embedded crash-safe key-value engine: what a user of the engine
// includes. The configuration (`glisk::Config`, opened into a `RunningConfig`), the
// engine's error and result types, its byte string `glisk::IVec`, and the database with
// its trees, iterators, prefix watches and transactions (`glisk/db.h`).
#pragma once

#include "core/config.h"
#include "core/error.h"
#include "core/ivec.h"
#include "core/result.h"
#include "glisk/db.h"
