/* kerlox_rt/runtime.h: everything a deliverable module needs from the runtime */
#pragma once
#include "errors.h"
#include "names.h"
#include "calls.h"
#include "function.h"
#include "classes.h"
#include "coroutine.h"
#include "twins.h"
#include "values.h"
#include "generator.h"
#include "module.h"
#include "statements.h"
