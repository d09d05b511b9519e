// A program that shows one report (or copies one text) as its arguments say,
// for the tests of the report window, which drive it from outside under a
// private X server. Arguments are name=value; it prints what it answered.
//
//   title= header= body= box=0|1 boxstate=0|1 debug=N ignore=0|1 quit=N
//   send=0|1 hook=none|ok|fail   the showReport call and the email hook
//   times=N                      shows the report N times
//   copy=<text>                  copies <text> before each report, as the
//                                message-box displayer does
//   between=copy:<file>          copies <file> beside the program between two
//   between=display:<name>       sets DISPLAY between two reports
//   describe=1                   prints the open dialog's widgets
//   fault=1                      shows it as from inside a fault handler
//   prepare=1                    calls prepareReportWindow first, and prints
//                                whether the module is loaded and how many
//                                sockets the program has open
//   waiting=1                    prints "waiting-for-answer" when showReport
//                                says it waits for the answer
//   action=report|copy|check|segfault
//                                showReport, copyToClipboard(text= or
//                                textfile=), a failed assertion check, or
//                                the diagnostics set up and an invalid access
#include <dirent.h>
#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>

#include "misc/debug.h"
#include "misc/os.h"
#include "misc/report.h"
#include "misc/report_window.h"

using namespace KVMISC;

namespace {

void *volatile NullTarget = nullptr;

// The invalid access must reach the processor: no sanitizer check before it.
__attribute__((noinline, no_sanitize("address", "undefined"))) void writeToNull()
{
	*static_cast<volatile int *>(NullTarget) = 1;
}

std::map<std::string, std::string> Args;

std::string arg(const std::string &name, const std::string &otherwise = "")
{
	auto it = Args.find(name);
	return it != Args.end() ? it->second : otherwise;
}

int intArg(const std::string &name, int otherwise)
{
	const std::string v = arg(name);
	return v.empty() ? otherwise : std::atoi(v.c_str());
}

std::string escaped(const std::string &text)
{
	std::string out;
	for (char c : text)
	{
		if (c == '\n')
			out += "\\n";
		else if (c == '\r')
			out += "\\r";
		else if (c == '\\')
			out += "\\\\";
		else
			out += c;
	}
	return out;
}

void say(const std::string &line)
{
	std::fputs((line + "\n").c_str(), stdout);
	std::fflush(stdout);
}

int HookCalls = 0;

bool hook(const std::string &a, const std::string &b, const std::string &c, const std::string &subject,
          const std::string &body, unsigned long word)
{
	++HookCalls;
	say("hook leading=" + std::to_string(a.empty() && b.empty() && c.empty() && word == 0) + " subject=" +
	    escaped(subject) + " body=" + escaped(body));
	return arg("hook") == "ok";
}

std::string besideProgram(const std::string &name)
{
	const std::string exe = OS::executablePath();
	return exe.substr(0, exe.rfind('/') + 1) + name;
}

// Asks the loaded window module for the widgets of the dialog once it is open.
void describeDialog()
{
	void *module = dlopen(besideProgram("libkvreport.so").c_str(), RTLD_NOW | RTLD_NOLOAD);
	for (int i = 0; module == nullptr && i < 2000; ++i)
	{
		std::this_thread::sleep_for(std::chrono::milliseconds(5));
		module = dlopen(besideProgram("libkvreport.so").c_str(), RTLD_NOW | RTLD_NOLOAD);
	}
	void *entry = module != nullptr ? dlsym(module, KV_REPORT_WINDOW_ENTRY) : nullptr;
	const CReportWindowModule *m =
		entry != nullptr ? reinterpret_cast<TReportWindowEntry>(entry)(ReportWindowVersion) : nullptr;
	static char text[65536];
	if (m != nullptr && m->Describe(text, sizeof(text), 20000))
		std::fputs(text, stdout);
	say("layout-end");
}

// Whether the window module is loaded, read from the process's own mappings.
bool moduleMapped()
{
	std::ifstream maps("/proc/self/maps");
	const std::string text((std::istreambuf_iterator<char>(maps)), std::istreambuf_iterator<char>());
	return text.find("/libkvreport.so") != std::string::npos;
}

// The sockets among the open files: a connection to a display is one.
int openSockets()
{
	int count = 0;
	DIR *dir = opendir("/proc/self/fd");
	if (dir == nullptr)
		return -1;
	while (dirent *e = readdir(dir))
	{
		char target[256];
		const std::string link = std::string("/proc/self/fd/") + e->d_name;
		const ssize_t n = readlink(link.c_str(), target, sizeof(target) - 1);
		if (n > 0 && std::strncmp(target, "socket:", 7) == 0)
			++count;
	}
	closedir(dir);
	return count;
}

void waitingForAnswer()
{
	const char text[] = "waiting-for-answer\n";
	if (write(1, text, sizeof(text) - 1) < 0)
		std::abort();
}

void between()
{
	const std::string what = arg("between");
	if (what.rfind("copy:", 0) == 0)
	{
		std::ifstream in(what.substr(5), std::ios::binary);
		std::ofstream out(besideProgram("libkvreport.so"), std::ios::binary);
		out << in.rdbuf();
	}
	else if (what.rfind("display:", 0) == 0)
	{
		setenv("DISPLAY", what.substr(8).c_str(), 1);
	}
}

} // namespace

#if defined(__SANITIZE_ADDRESS__)
// The probe's own fault handler reports an invalid access; the sanitizer's
// would be chained after it and end the process its own way.
extern "C" __attribute__((used)) const char *__asan_default_options()
{
	return "handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0";
}
#endif

// The dialog's fonts come through fontconfig, whose caches live until the
// process ends; LeakSanitizer, in the sanitizer builds, would report them at
// every exit.
extern "C" __attribute__((used)) const char *__lsan_default_suppressions()
{
	return "leak:libfontconfig.so\n";
}

int main(int argc, char **argv)
{
	for (int i = 1; i < argc; ++i)
	{
		const std::string a = argv[i];
		const size_t eq = a.find('=');
		Args[a.substr(0, eq)] = eq == std::string::npos ? "" : a.substr(eq + 1);
	}
	const std::string action = arg("action", "report");
	if (action == "copy")
	{
		std::string text = arg("text");
		if (!arg("textfile").empty())
		{
			std::ifstream in(arg("textfile"), std::ios::binary);
			text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
		}
		say("copied=" + std::to_string(copyToClipboard(text)));
		return 0;
	}
	if (action == "segfault")
	{
		setupDebug(nullptr, true);
		say("faulting");
		writeToNull();
		return 0;
	}
	if (action == "check")
	{
		// The site's line, for the test to find in the clipboard text.
		say("line=" + std::to_string(__LINE__ + 1));
		assertCheckMsg(1 == 2, "clipboard %s", "probe");
		say("checked");
		return 0;
	}

	if (arg("hook", "none") != "none")
		ReportEmailHook = hook;
	if (arg("prepare") == "1")
	{
		prepareReportWindow();
		say("prepared mapped=" + std::to_string(moduleMapped()) + " sockets=" + std::to_string(openSockets()));
	}
	CReportOptions options;
	options.Title = arg("title");
	options.Header = arg("header");
	options.Subject = "the subject";
	options.Body = arg("body", "Reason: probe\n");
	options.OfferIgnoreAgain = arg("box", "1") == "1";
	options.DebugMode = intArg("debug", 2);
	options.IgnoreEnabled = arg("ignore", "1") == "1";
	options.QuitMode = intArg("quit", 2);
	options.OfferSendReport = arg("send", "1") == "1";
	options.InsideFaultHandler = arg("fault") == "1";
	if (arg("waiting") == "1")
		options.WaitingForAnswer = waitingForAnswer;
	std::thread describer;
	if (arg("describe") == "1")
		describer = std::thread(describeDialog);
	bool box = arg("boxstate") == "1";
	const int times = intArg("times", 1);
	for (int i = 0; i < times; ++i)
	{
		if (i > 0)
			between();
		if (!arg("copy").empty())
			say("copied=" + std::to_string(copyToClipboard(arg("copy"))));
		const TReportResult r = showReport(options, box);
		say("result=" + std::to_string(static_cast<int>(r)) + " box=" + std::to_string(box ? 1 : 0) +
		    " hooks=" + std::to_string(HookCalls) + " mapped=" + std::to_string(moduleMapped()));
	}
	if (describer.joinable())
		describer.join();
	return 0;
}
