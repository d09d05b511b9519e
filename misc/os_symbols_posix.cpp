// Linux implementation of the symbols and source lines of code addresses:
// libdw reads the process's modules, their symbol tables and line records,
// and the C++ runtime demangles names.
#include "misc/os_stack.h"

#include <elfutils/libdwfl.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <cxxabi.h>
#include <link.h>
#include <memory>
#include <mutex>
#include <unistd.h>
#include <unordered_map>
#include <vector>

#include "misc/os.h"
#include "misc/os_posix_private.h"

namespace KVMISC {
namespace OS {

namespace {

// libdw's usual places for separate debug information.
char SearchPathText[] = ":.debug:/usr/lib/debug";
char *SearchPath = SearchPathText;

// Separate debug information is looked for by build id only, in the search
// path above: the wider search would ask a debuginfod server when
// DEBUGINFOD_URLS is set (a report must not wait on the network), and loads
// that server's client library for every module without debug information
// even when it is not, which costs more than the rest of the symbols' reading.
int findDebugInfo(Dwfl_Module *module, void **userData, const char *moduleName, Dwarf_Addr base,
                  const char *fileName, const char *debugLinkFile, GElf_Word debugLinkCrc, char **debugInfoFileName)
{
	return dwfl_build_id_find_debuginfo(module, userData, moduleName, base, fileName, debugLinkFile, debugLinkCrc,
	                                    debugInfoFileName);
}

const Dwfl_Callbacks Callbacks = {dwfl_linux_proc_find_elf, findDebugInfo, nullptr, &SearchPath};

struct CModuleCounts
{
	unsigned long long Adds = 0;
	unsigned long long Subs = 0;
};

int readModuleCounts(dl_phdr_info *info, size_t, void *data)
{
	CModuleCounts *counts = static_cast<CModuleCounts *>(data);
	counts->Adds = info->dlpi_adds;
	counts->Subs = info->dlpi_subs;
	return 1; // the counters are the same in every entry
}

// A function symbol of a module: [Start, Start + Size) at its address in the
// process. The name lives in the module's string table.
struct CSymbolEntry
{
	GElf_Addr Start;
	GElf_Xword Size;
	int Rank; // global before weak before local, among symbols of one address
	const char *Name;
};

// A module's function symbols sorted by address, so that a lookup is a
// binary search rather than libdw's scan of the whole table.
class CSymbolIndex
{
public:
	explicit CSymbolIndex(Dwfl_Module *module)
	{
		const int count = dwfl_module_getsymtab(module);
		for (int i = 1; i < count; ++i)
		{
			GElf_Sym symbol;
			GElf_Addr address = 0;
			GElf_Word section = 0;
			const char *name = dwfl_module_getsym_info(module, i, &symbol, &address, &section, nullptr, nullptr);
			const int type = GELF_ST_TYPE(symbol.st_info);
			if (name == nullptr || name[0] == '\0' || address == 0 || section == SHN_UNDEF ||
			    (type != STT_FUNC && type != STT_GNU_IFUNC))
				continue;
			const int bind = GELF_ST_BIND(symbol.st_info);
			const int rank = bind == STB_GLOBAL ? 0 : bind == STB_WEAK ? 1 : 2;
			_Entries.push_back({address, symbol.st_size, rank, name});
		}
		std::sort(_Entries.begin(), _Entries.end(), [](const CSymbolEntry &a, const CSymbolEntry &b) {
			return a.Start != b.Start ? a.Start < b.Start : a.Rank < b.Rank;
		});
	}

	// The symbol holding address: the nearest one at or below it whose size
	// covers it, or a sizeless one just below it.
	const CSymbolEntry *find(GElf_Addr address) const
	{
		auto after = std::upper_bound(_Entries.begin(), _Entries.end(), address,
		                              [](GElf_Addr a, const CSymbolEntry &e) { return a < e.Start; });
		if (after == _Entries.begin())
			return nullptr;
		const auto nearest = after - 1;
		// Symbols that start at the same address or enclose this one come
		// just before it; a few steps back are enough to find them.
		const CSymbolEntry *best = nullptr;
		int steps = 0;
		for (auto it = after; it != _Entries.begin() && steps < 8; ++steps)
		{
			--it;
			if (it->Size > 0 && address < it->Start + it->Size)
			{
				if (best == nullptr || it->Start > best->Start || (it->Start == best->Start && it->Rank <= best->Rank))
					best = &*it;
			}
		}
		if (best != nullptr)
			return best;
		return nearest->Size == 0 ? &*firstAt(nearest) : nullptr;
	}

private:
	std::vector<CSymbolEntry>::const_iterator firstAt(std::vector<CSymbolEntry>::const_iterator it) const
	{
		while (it != _Entries.begin() && (it - 1)->Start == it->Start)
			--it;
		return it;
	}

	std::vector<CSymbolEntry> _Entries;
};

// The modules of the process as libdw reads them from /proc, read again when
// a library was loaded or unloaded since.
class CSymbolSession
{
public:
	Dwfl *handle()
	{
		CModuleCounts now;
		dl_iterate_phdr(readModuleCounts, &now);
		if (_Read && now.Adds == _Seen.Adds && now.Subs == _Seen.Subs)
			return _Dwfl;
		_Read = true;
		_Seen = now;
		_Indexes.clear(); // their names may belong to modules about to go
		if (_Dwfl == nullptr)
		{
			_Dwfl = dwfl_begin(&Callbacks);
			if (_Dwfl == nullptr)
				return nullptr;
		}
		dwfl_report_begin(_Dwfl);
		const int rc = dwfl_linux_proc_report(_Dwfl, ::getpid());
		dwfl_report_end(_Dwfl, nullptr, nullptr);
		if (rc != 0)
		{
			dwfl_end(_Dwfl);
			_Dwfl = nullptr;
		}
		return _Dwfl;
	}

	// Indexes every module now, so that a lookup later builds nothing.
	void indexAll()
	{
		Dwfl *dwfl = handle();
		if (dwfl == nullptr)
			return;
		dwfl_getmodules(dwfl, indexOne, this, 0);
	}

	const CSymbolIndex &indexOf(Dwfl_Module *module)
	{
		auto it = _Indexes.find(module);
		if (it == _Indexes.end())
			it = _Indexes.emplace(module, std::unique_ptr<CSymbolIndex>(new CSymbolIndex(module))).first;
		return *it->second;
	}

private:
	static int indexOne(Dwfl_Module *module, void **, const char *, Dwarf_Addr, void *session)
	{
		static_cast<CSymbolSession *>(session)->indexOf(module);
		return DWARF_CB_OK;
	}

	Dwfl *_Dwfl = nullptr;
	bool _Read = false;
	CModuleCounts _Seen;
	std::unordered_map<Dwfl_Module *, std::unique_ptr<CSymbolIndex>> _Indexes;
};

// The sessions are made on first use and never destroyed: a report may come
// from a global constructor before this file's objects would be made, or from
// a global destructor after they would be gone, and the indexes filled at the
// set-up are what a fault report reads.
struct CSharedSymbols
{
	std::mutex Mutex;
	CSymbolSession Session;
};

CSharedSymbols &sharedSymbols()
{
	static CSharedSymbols *const symbols = new CSharedSymbols;
	return *symbols;
}

// Used only by the thread that reports a fault: the shared session may be
// locked or half updated by the code the fault interrupted.
CSymbolSession &faultSymbols()
{
	static CSymbolSession *const session = new CSymbolSession;
	return *session;
}

// True on the thread that reports a fault. Outside a fault it costs one load.
bool onFaultReportingThread()
{
	const uint32_t reporter = faultReportingThread();
	return reporter != 0 && reporter == threadId();
}

template <typename Lookup>
bool withModule(uintptr_t address, Lookup lookup)
{
	auto run = [&](CSymbolSession &session) {
		Dwfl *dwfl = session.handle();
		if (dwfl == nullptr)
			return false;
		Dwfl_Module *module = dwfl_addrmodule(dwfl, address);
		return module != nullptr && lookup(session, module);
	};
	if (onFaultReportingThread())
		return run(faultSymbols());
	CSharedSymbols &shared = sharedSymbols();
	std::lock_guard<std::mutex> guard(shared.Mutex);
	return run(shared.Session);
}

// A mangled name demangled, with its symbol version ("@@GLIBCXX_3.4") kept
// after it; any other name as it stands.
std::string demangle(const char *name)
{
	if (name[0] != '_' || name[1] != 'Z')
		return name;
	const char *version = std::strchr(name, '@');
	const std::string mangled = version != nullptr ? std::string(name, version) : std::string(name);
	int status = -1;
	char *plain = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
	std::string text = status == 0 && plain != nullptr ? std::string(plain) : mangled;
	std::free(plain);
	if (version != nullptr)
		text += version;
	return text;
}

} // namespace

void prepareFaultSymbols()
{
	faultSymbols().indexAll();
}

bool openSymbols()
{
	if (onFaultReportingThread())
		return faultSymbols().handle() != nullptr;
	CSharedSymbols &shared = sharedSymbols();
	std::lock_guard<std::mutex> guard(shared.Mutex);
	return shared.Session.handle() != nullptr;
}

std::string symbolSearchPath()
{
	return SearchPathText;
}

bool sourceLineOf(uintptr_t address, std::string &file, int &line)
{
	return withModule(address, [&](CSymbolSession &, Dwfl_Module *module) {
		Dwfl_Line *record = dwfl_module_getsrc(module, address);
		if (record == nullptr)
			return false;
		int number = 0;
		const char *name = dwfl_lineinfo(record, nullptr, &number, nullptr, nullptr, nullptr);
		if (name == nullptr)
			return false;
		file = name;
		line = number;
		return true;
	});
}

std::string moduleNameOf(uintptr_t address)
{
	std::string name;
	withModule(address, [&](CSymbolSession &, Dwfl_Module *module) {
		const char *text = dwfl_module_info(module, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
		if (text != nullptr)
			name = text;
		return true;
	});
	return name;
}

bool symbolOf(uintptr_t address, std::string &name, uintptr_t &displacement)
{
	return withModule(address, [&](CSymbolSession &session, Dwfl_Module *module) {
		const CSymbolEntry *symbol = session.indexOf(module).find(address);
		if (symbol == nullptr)
			return false;
		name = demangle(symbol->Name);
		displacement = static_cast<uintptr_t>(address - symbol->Start);
		return true;
	});
}

uintptr_t processId()
{
	return static_cast<uintptr_t>(::getpid());
}

} // namespace OS
} // namespace KVMISC
