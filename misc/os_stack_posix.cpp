// Linux implementation of the stack walk, with libunwind: the calling
// thread's stack, and the stack a fault interrupted, from inside its handler.
#include "misc/os_stack.h"

#define UNW_LOCAL_ONLY
#include <libunwind.h>

#include "misc/os_posix_private.h"

namespace KVMISC {
namespace OS {

void captureFaultStack(CStackFrames &frames, uintptr_t &sp, void *signalContext)
{
	frames.Count = 0;
	frames.FirstIsFaultPc = false;
	sp = 0;
	unw_cursor_t cursor;
#if defined(__x86_64__)
	// Here the walker's context is the kernel's signal context itself.
	if (unw_init_local2(&cursor, static_cast<unw_context_t *>(signalContext), UNW_INIT_SIGNAL_FRAME) != 0)
		return;
	bool atFault = true;
#else
	// Elsewhere the walk starts in the handler and passes over its frames
	// up to the one that the signal interrupted.
	(void)signalContext;
	unw_context_t context;
	if (unw_getcontext(&context) != 0 || unw_init_local(&cursor, &context) != 0)
		return;
	bool atFault = false;
	while (!atFault && unw_step(&cursor) > 0)
		atFault = unw_is_signal_frame(&cursor) > 0;
	if (!atFault)
		return;
#endif
	frames.FirstIsFaultPc = atFault;
	unw_word_t value = 0;
	if (unw_get_reg(&cursor, UNW_REG_SP, &value) == 0)
		sp = value;
	do
	{
		unw_word_t pc = 0;
		if (unw_get_reg(&cursor, UNW_REG_IP, &pc) != 0 || pc == 0)
			break;
		frames.Pc[frames.Count++] = pc;
	} while (frames.Count < MaxStackFrames && unw_step(&cursor) > 0);
}

__attribute__((noinline)) bool captureStack(CStackFrames &frames, uint32_t skip)
{
	frames.Count = 0;
	frames.FirstIsFaultPc = false;
	unw_context_t context;
	unw_cursor_t cursor;
	if (unw_getcontext(&context) != 0 || unw_init_local(&cursor, &context) != 0)
		return false;
	// The cursor starts in this function: each step reaches one caller.
	while (frames.Count < MaxStackFrames && unw_step(&cursor) > 0)
	{
		unw_word_t pc = 0;
		if (unw_get_reg(&cursor, UNW_REG_IP, &pc) != 0 || pc == 0)
			break;
		if (skip > 0)
		{
			--skip;
			continue;
		}
		frames.Pc[frames.Count++] = pc;
	}
	return true;
}

} // namespace OS
} // namespace KVMISC
