// The one terminal query of igkit, for the progress line of deps.
#include <unistd.h>

#include "tools/igkit/common.h"

namespace IGKIT {

bool stderrIsTerminal()
{
	return isatty(STDERR_FILENO) == 1;
}

} // namespace IGKIT
