// The diagnostics as a whole: the report forms with the logs and their set-up
// (misc/report_forms.h), call stacks (misc/call_stack.h) and fault reports
// (misc/fault.h). The five logs and their default displayers are created by
// the first report of the process, with the fault translator.
#pragma once

#include "misc/call_stack.h"
#include "misc/common.h"
#include "misc/fault.h"
#include "misc/log.h"
#include "misc/os.h"
#include "misc/os_stack.h"
#include "misc/report_forms.h"
