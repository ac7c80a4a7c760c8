// Logging and result codes as the job store uses them (private to jobstore/).
#pragma once

#include "kxlog.h"
#include "kxresult.h"
