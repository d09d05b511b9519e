#include "misc/call_stack.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <mutex>

#include "misc/mem_displayer.h"
#include "misc/os.h"
#include "misc/report_forms.h"

namespace KVMISC {

namespace {

const char *const Separator = "-------------------------------\n";

// Set while a stack is collected on this thread: a check that fails inside
// the collection reports without a stack of its own.
thread_local bool CollectingStack = false;

class CCollecting
{
public:
	CCollecting() : _Was(CollectingStack) { CollectingStack = true; }
	~CCollecting() { CollectingStack = _Was; }
	CCollecting(const CCollecting &) = delete;
	CCollecting &operator=(const CCollecting &) = delete;

private:
	bool _Was;
};

// Where separate debug information is searched for; made by the first
// memory-displayer walk and never destroyed, since a walk may come from a
// global destructor.
const std::string &symbolSearchPath()
{
	static const std::string *const path = new std::string(OS::symbolSearchPath());
	return *path;
}

std::string hexAddress(uintptr_t address)
{
	char buffer[32];
	std::snprintf(buffer, sizeof(buffer), "0x%" PRIXPTR, address);
	return buffer;
}

bool endsWithModule(const std::string &path, const char *module)
{
	const size_t n = std::char_traits<char>::length(module);
	if (path.size() < n || path.compare(path.size() - n, n, module) != 0)
		return false;
	return path.size() == n || path[path.size() - n - 1] == '/';
}

// The modules of the log's line processing and of the report forms.
const char *const ReportModules[] = {"misc/log.cpp", "misc/report_forms.cpp", "misc/debug.cpp", "misc/call_stack.cpp",
                                     "misc/fault.cpp"};

// True for a frame of the log's line processing or of the report forms.
bool inReportMachinery(uintptr_t returnAddress)
{
	std::string file;
	int line = 0;
	if (!OS::sourceLineOf(returnAddress - 1, file, line))
		return false;
	for (const char *module : ReportModules)
	{
		if (endsWithModule(file, module))
			return true;
	}
	return false;
}

void eraseAll(std::string &text, const char *what)
{
	const size_t n = std::char_traits<char>::length(what);
	for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos))
		text.erase(pos, n);
}

void replaceAll(std::string &text, const char *what, const char *with)
{
	const size_t n = std::char_traits<char>::length(what);
	const size_t m = std::char_traits<char>::length(with);
	for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + m))
		text.replace(pos, n, with);
}

// The demangled name with the display form of each parameter type. The
// parameter list is the parenthesised group that ends the name, so that
// "(anonymous namespace)" and lambda names stay whole; what follows it (a
// qualifier such as " const", a clone suffix) is dropped.
std::string withParameterTypes(const std::string &name)
{
	const std::string::size_type close = name.rfind(')');
	if (close == std::string::npos || name.find("::", close) != std::string::npos)
		return name;
	std::string::size_type open = std::string::npos;
	int depth = 0;
	for (std::string::size_type i = close + 1; i-- > 0;)
	{
		if (name[i] == ')')
			++depth;
		else if (name[i] == '(' && --depth == 0)
		{
			open = i;
			break;
		}
	}
	if (open == std::string::npos)
		return name;

	std::string text = name.substr(0, open + 1);
	std::string type;
	int nesting = 0;
	for (std::string::size_type i = open + 1; i < close; ++i)
	{
		const char c = name[i];
		if (c == '<' || c == '(')
			++nesting;
		else if (c == '>' || c == ')')
			--nesting;
		if (c == ',' && nesting == 0)
		{
			text += simplifyTypeNames(type).Display;
			text += ',';
			type.clear();
		}
		else
		{
			type += c;
		}
	}
	text += simplifyTypeNames(type).Display;
	text += ')';
	return text;
}

std::string moduleText(uintptr_t address)
{
	std::string module = fileNameOf(OS::moduleNameOf(address));
	if (module.empty())
		module = "<NoModule>";
	return module + "!" + hexAddress(address);
}

// The memory-displayer walk's texts: the line looked up once, the name as
// demangled.
std::string memorySourceText(uintptr_t address, bool returnAddress)
{
	std::string file;
	int line = 0;
	if (OS::sourceLineOf(returnAddress ? address - 1 : address, file, line))
		return file + "(" + std::to_string(line) + ")";
	return moduleText(address);
}

// The function of the code at address: its name (with the parameter types
// when asked), then " + N bytes" when the address is not its start;
// "NoSymbol" without a symbol.
std::string symbolText(uintptr_t address, bool returnAddress, bool withTypes)
{
	std::string name;
	uintptr_t displacement = 0;
	if (!OS::symbolOf(returnAddress ? address - 1 : address, name, displacement))
		return "NoSymbol";
	if (returnAddress)
		++displacement;
	std::string text = withTypes ? withParameterTypes(name) : name;
	if (displacement != 0)
		text += " + " + std::to_string(displacement) + " bytes";
	return text;
}

std::string memoryFunctionText(uintptr_t address, bool returnAddress)
{
	return symbolText(address, returnAddress, false);
}

// Error and assert lines and the memory history's dump take their call
// stacks from here once this module is linked: the log and the displayers
// stand below the call stacks and only know them through these hooks. The
// set-up wires them as well, for a set-up run by a global constructor before
// this object is made.
struct CPlugIn
{
	CPlugIn() { installCallStacks(); }
} PlugIn;

} // namespace

void installCallStacks()
{
	setCallStackCollector(collectCallStack);
	CMemDisplayer::StackWriter = displayCallStack;
}

CTypeNames simplifyTypeNames(const std::string &type)
{
	CTypeNames names;
	names.Compact = type;
	eraseAll(names.Compact, "std::");
	eraseAll(names.Compact, "const");
	eraseAll(names.Compact, " ");
	eraseAll(names.Compact, "&");
	replaceAll(names.Compact, "__cxx11::basic_string<char,char_traits<char>,allocator<char>>", "string");
	replaceAll(names.Compact, "basic_string<char,char_traits<char>,allocator<char>>", "string");

	names.Display = type;
	eraseAll(names.Display, "std::");
	replaceAll(names.Display, "__cxx11::basic_string<char, char_traits<char>, allocator<char> >", "string");
	replaceAll(names.Display, "basic_string<char, char_traits<char>, allocator<char> >", "string");
	return names;
}

std::string sourceText(uintptr_t address, bool returnAddress)
{
	// Code without a line record of its own takes the nearest record before
	// it, up to 99 bytes back but never before the start of its function:
	// the code before that is another function's.
	const uintptr_t start = returnAddress ? address - 1 : address;
	std::string name;
	uintptr_t intoFunction = 0;
	const uintptr_t back = OS::symbolOf(start, name, intoFunction) ? std::min<uintptr_t>(intoFunction, 99) : 0;
	std::string file;
	int line = 0;
	for (uintptr_t offset = 0; offset <= back; ++offset)
	{
		if (OS::sourceLineOf(start - offset, file, line))
			return file + "(" + std::to_string(line) + ")";
	}
	return moduleText(address);
}

std::string functionText(uintptr_t address, bool returnAddress)
{
	return symbolText(address, returnAddress, true);
}

void *getProcessHandle()
{
	return reinterpret_cast<void *>(OS::processId());
}

void appendStackText(std::string &text, const OS::CStackFrames *frames, uint32_t skip, THistoryAccess history)
{
	CCollecting collecting;
	assertCheck(OS::openSymbols());

	text += "\nCallstack:\n";
	text += Separator;
	if (frames != nullptr)
	{
		uint32_t first = 0;
		if (skip > 0)
		{
			while (first < frames->Count && inReportMachinery(frames->Pc[first]))
				++first;
		}
		for (uint32_t i = first; i < frames->Count; ++i)
		{
			const bool ret = frames->isReturnAddress(i);
			text += sourceText(frames->Pc[i], ret);
			text += ": ";
			text += functionText(frames->Pc[i], ret);
			text += "\n";
		}
	}
	text += Separator;
	text += "\n";
	if (TheMemDisplayer != nullptr)
	{
		text += "Log with no filter:\n";
		text += Separator;
		if (history == HistoryWait)
			TheMemDisplayer->appendHistoryTo(text);
		else if (!TheMemDisplayer->tryAppendHistoryTo(text))
			text += "(the memory history is locked, by this thread or another one: it is left out)\n";
	}
	else
	{
		text += "No log\n";
	}
	text += Separator;
}

void collectCallStack(std::string &text, int skip)
{
	if (CollectingStack)
		return;
	CCollecting collecting;
	OS::CStackFrames frames;
	if (!OS::captureStack(frames, 1))
		return;
	appendStackText(text, &frames, skip > 0 ? static_cast<uint32_t>(skip) : 0, HistoryWait);
}

void displayCallStack(CLog &log)
{
	const std::string &searchPath = symbolSearchPath();
	if (!OS::openSymbols())
	{
		logWarning("SymInitialize(%p, '%s') failed", getProcessHandle(), searchPath.c_str());
		return;
	}
	OS::CStackFrames frames;
	if (!OS::captureStack(frames, 1))
	{
		logWarning("GetThreadContext(%p) failed", reinterpret_cast<void *>(static_cast<uintptr_t>(OS::threadId())));
		return;
	}
	for (uint32_t i = 0; i < frames.Count; ++i)
	{
		const bool ret = frames.isReturnAddress(i);
		log.displayLine("   %s : %s", memorySourceText(frames.Pc[i], ret).c_str(),
		                memoryFunctionText(frames.Pc[i], ret).c_str());
	}
}

} // namespace KVMISC
