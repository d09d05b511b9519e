// Call stacks of error and assert lines and of the memory dump, the frame
// texts, and the reports of faults (each fault in a child process).
#include "misc/debug.h"

#include <atomic>
#include <cctype>
#include <chrono>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "test_files.h"

#include "misc/displayer.h"
#include "misc/mem_displayer.h"
#include "test_displayer.h"

using namespace KVMISC;
using KVTEST::CRecordingDisplayer;

// The frames under test must exist whatever the optimiser does.
#define KV_NOINLINE __attribute__((noinline))
// Faulting code must reach the processor: no sanitizer check in front of it.
#define KV_FAULTY __attribute__((noinline, no_sanitize("address", "undefined")))

using KVTEST::readFile;

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's own fault handler would be chained after ours and end the
// process with its exit code: the fault tests check our handler's end alone.
extern "C" const char *__asan_default_options()
{
	// AddressSanitizer looks this hook up by name at startup, so it needs C linkage. With the four
	// options at 0 it leaves those signals to our handler, and a faulting child ends by the signal
	// the tests expect.
	return "handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0";
}
#endif

namespace {

// The line end is part of the constant, so text cut right after a separator starts on a fresh
// line.
const std::string Separator = "-------------------------------\n";
// Compared with the path shown in the frames; it must follow the file if that is moved.
const char *const ThisFile = "tests/misc/call_stack_test.cpp";

// Written after the calls under test. A volatile write cannot be dropped, so the call before it is
// not the function's last act and cannot become a jump that would take the caller's frame off the
// stack.
volatile int Sink = 0;

// Line ends are removed, and a final line end does not produce an extra empty line.
std::vector<std::string> splitLines(const std::string &text)
{
	std::vector<std::string> lines;
	std::istringstream in(text);
	for (std::string line; std::getline(in, line);)
		lines.push_back(line);
	return lines;
}

// The frame lines of the first call stack in text.
std::vector<std::string> frameLines(const std::string &text)
{
	const std::string head = "\nCallstack:\n" + Separator;
	const size_t start = text.find(head);
	if (start == std::string::npos)
		return {};
	// The search for the closing separator begins after the opening one, which would otherwise be
	// found again. Without a closing separator the rest of the text counts as frames; without a
	// heading the result is empty.
	const size_t from = start + head.size();
	const size_t end = text.find(Separator, from);
	return splitLines(text.substr(from, end == std::string::npos ? std::string::npos : end - from));
}

// True when text is before, "0x", upper-case hexadecimal digits, then after.
bool matchesWithAddress(const std::string &text, const std::string &before, const std::string &after)
{
	// The order matters: once the first comparison has matched, text is at least as long as
	// before, so the second cannot start past its end and throw.
	if (text.compare(0, before.size(), before) != 0 || text.compare(before.size(), 2, "0x") != 0)
		return false;
	size_t i = before.size() + 2;
	const size_t digits = i;
	// Lower-case digits stop the scan, so "0x1F." with after "." matches, while "0xab" yields no
	// digit and fails below.
	while (i < text.size() && std::isxdigit(static_cast<unsigned char>(text[i])) && !std::islower(static_cast<unsigned char>(text[i])))
		++i;
	return i > digits && text.substr(i) == after;
}

// True when text is made of two non-blank parts joined by separator.
bool joinsTwoTexts(const std::string &text, const std::string &separator)
{
	// Only the first separator is judged: "a.cpp(3): f()" passes with ": ", but a text that starts
	// or ends with the separator, or has a blank right after it, does not.
	const size_t at = text.find(separator);
	return at != std::string::npos && at > 0 && text[0] != ' ' && at + separator.size() < text.size() &&
	       text[at + separator.size()] != ' ';
}

// "<file>(<line>): " as a frame of this file shows it.
std::string sourceOf(int line)
{
	return std::string(ThisFile) + "(" + std::to_string(line) + "): ";
}

// Attaching with false puts the recorder on the filtered side, where error and assert lines arrive
// with their call stack; bypass displayers get the line without it. The recorder is on the heap
// because the log goes on using it after this function returns.
CRecordingDisplayer &recordFiltered(CLog *log)
{
	CRecordingDisplayer *rec = new CRecordingDisplayer("REC");
	log->attachDisplayer(rec, false);
	return *rec;
}

// The chain of an assertion three calls deep, with the lines of its calls.
int AssertAt = 0, Level2Calls = 0, Level1Calls = 0;

// The chain starts with level1(0) and each level adds one, so depth is 2 here and the assertion
// fails.
KV_NOINLINE void level3(int depth)
{
	// Records the number of the next line, so nothing may be put between this statement and the
	// check; the same holds for the other places that store __LINE__ + 1.
	AssertAt = __LINE__ + 1;
	assertCheck(depth == 0);
	Sink = Sink + 1;
}

KV_NOINLINE void level2(int depth)
{
	Level2Calls = __LINE__ + 1;
	level3(depth + 1);
	Sink = Sink + 1;
}

KV_NOINLINE void level1(int depth)
{
	Level1Calls = __LINE__ + 1;
	level2(depth + 1);
	Sink = Sink + 1;
}

// The position is set first because it belongs to the line displayed next. A null text is replaced
// by "-", as passing null to %s is undefined.
KV_NOINLINE void reportError(int code, const char *what)
{
	ErrorLog->setSourcePosition(__LINE__, __FILE__);
	ErrorLog->displayLine("error %d %s", code, what != nullptr ? what : "-");
	Sink = Sink + 1;
}

// Its parameter has a very long name once demangled, which the frame text has to shorten to
// "string const&".
KV_NOINLINE void reportNamed(const std::string &name)
{
	ErrorLog->setSourcePosition(__LINE__, __FILE__);
	ErrorLog->displayLine("named %s", name.c_str());
	Sink = Sink + 1;
}

// A const member function, whose demangled name ends in a qualifier after the parameter list.
struct CProbe
{
	KV_NOINLINE void collect(std::string &text) const
	{
		collectCallStack(text, 0);
		Sink = Sink + 1;
	}
};

KV_NOINLINE int takesIntAndText(int n, const char *text)
{
	return n + (text != nullptr ? text[0] : 0);
}

// Line of the writeTo call in dumpHistory, expected in the second frame of the dump.
int DumpCallAt = 0;

KV_NOINLINE void dumpHistory(CLog &target)
{
	DumpCallAt = __LINE__ + 1;
	TheMemDisplayer->writeTo(&target);
	Sink = Sink + 1;
}

} // namespace

TEST(CallStack, AssertThreeCallsDeepShowsTheChainOutwards)
{
	// The logs are set up before a recorder is attached to them, and the output is captured before
	// the chain runs, so that the console text can be compared as well.
	setupDebug(nullptr, true);
	CRecordingDisplayer &rec = recordFiltered(AssertLog);
	testing::internal::CaptureStdout();
	level1(0);
	const std::string console = testing::internal::GetCapturedStdout();

	ASSERT_EQ(rec.Lines.size(), 1u);
	const std::string &stack = rec.Lines[0].Info.CallStackText;
	const std::vector<std::string> frames = frameLines(stack);
	// Three levels and the test body make four; the frames of the test framework may follow.
	ASSERT_GE(frames.size(), 4u) << stack;
	// The report forms and the log are left out: the asserting function is
	// the first frame, then its callers outwards.
	EXPECT_NE(frames[0].find(sourceOf(AssertAt) + "(anonymous namespace)::level3(int) + "), std::string::npos) << stack;
	// A caller's frame is known by its return address, which may already belong to a later source
	// line. These checks want the line of the call itself.
	EXPECT_NE(frames[1].find(sourceOf(Level2Calls) + "(anonymous namespace)::level2(int) + "), std::string::npos) << stack;
	EXPECT_NE(frames[2].find(sourceOf(Level1Calls) + "(anonymous namespace)::level1(int) + "), std::string::npos) << stack;
	// GoogleTest builds the class name from suite and test name, so renaming the test changes the
	// expected text.
	EXPECT_NE(frames[3].find("CallStack_AssertThreeCallsDeepShowsTheChainOutwards_Test::TestBody() + "), std::string::npos)
		<< stack;
	for (const std::string &frame : frames)
		EXPECT_TRUE(joinsTwoTexts(frame, ": ")) << frame;

	// The console and the log file show the line followed by its stack.
	EXPECT_NE(console.find(" : \"depth == 0\" \n" + stack), std::string::npos) << console;
	// The log file must hold the message and stack in the same unbroken form as the console.
	EXPECT_NE(readFile("log.log").find(" : \"depth == 0\" \n" + stack), std::string::npos);
}

TEST(CallStack, ParameterTypesAreShownWithoutValues)
{
	setupDebug(nullptr, true);
	CRecordingDisplayer &rec = recordFiltered(ErrorLog);
	testing::internal::CaptureStdout();
	reportError(5, nullptr);
	reportNamed("x");
	testing::internal::GetCapturedStdout();
	ASSERT_EQ(rec.Lines.size(), 2u);

	const std::vector<std::string> first = frameLines(rec.Lines[0].Info.CallStackText);
	ASSERT_FALSE(first.empty());
	// The values passed were 5 and a null pointer; neither appears, only the types, written in the
	// demangler's order with const after char.
	EXPECT_NE(first[0].find(": (anonymous namespace)::reportError(int, char const*) + "), std::string::npos) << first[0];
	const std::vector<std::string> second = frameLines(rec.Lines[1].Info.CallStackText);
	ASSERT_FALSE(second.empty());
	EXPECT_NE(second[0].find(": (anonymous namespace)::reportNamed(string const&) + "), std::string::npos) << second[0];
}

TEST(CallStack, ErrorLinesCarryTheStackAndWarningLinesDoNot)
{
	setupDebug(nullptr, true);
	CRecordingDisplayer &errors = recordFiltered(ErrorLog);
	CRecordingDisplayer bypass("BYPASS");
	// Attaching with true makes this a bypass displayer, to be compared with the filtered recorder
	// for the same line.
	ErrorLog->attachDisplayer(&bypass, true);
	CRecordingDisplayer &warnings = recordFiltered(WarningLog);
	testing::internal::CaptureStdout();
	logWarning("just a warning");
	const int errorAt = __LINE__ + 1;
	ErrorLog->displayLine("broken %d", 1);
	testing::internal::GetCapturedStdout();

	ASSERT_EQ(warnings.Lines.size(), 1u);
	EXPECT_EQ(warnings.Lines[0].Info.CallStackText, "");
	ASSERT_EQ(bypass.Lines.size(), 1u);
	EXPECT_EQ(bypass.Lines[0].Info.CallStackText, "") << "bypass displayers see the line before its stack";

	ASSERT_EQ(errors.Lines.size(), 1u);
	const std::string &stack = errors.Lines[0].Info.CallStackText;
	// rfind from position 0 can match only at the start of the text, so a result of 0 means
	// "starts with". The idiom is used throughout these tests.
	ASSERT_EQ(stack.rfind("\nCallstack:\n" + Separator, 0), 0u) << stack;
	const std::vector<std::string> frames = frameLines(stack);
	ASSERT_FALSE(frames.empty());
	EXPECT_NE(frames[0].find(sourceOf(errorAt) + "CallStack_ErrorLinesCarryTheStackAndWarningLinesDoNot_Test::TestBody()"),
	          std::string::npos)
		<< stack;

	// After the frames: the memory history, which already holds the line.
	std::string history;
	// Nothing may be logged between the error and this call: the history read now has to equal,
	// byte for byte, the one already placed in the stack text.
	TheMemDisplayer->appendHistoryTo(history);
	EXPECT_NE(history.find("broken 1\n"), std::string::npos);
	const std::string tail = Separator + "\n" + "Log with no filter:\n" + Separator + history + Separator;
	// Guards the subtraction below, which would wrap round for a stack text shorter than the tail.
	ASSERT_GE(stack.size(), tail.size());
	EXPECT_EQ(stack.substr(stack.size() - tail.size()), tail);
}

TEST(CallStack, ErrorLineOfAnotherThreadCarriesItsOwnStack)
{
	setupDebug(nullptr, true);
	CRecordingDisplayer &errors = recordFiltered(ErrorLog);
	testing::internal::CaptureStdout();
	std::thread worker([] { reportError(7, "from a worker"); });
	// Joining first ensures that the worker has finished writing to the recorder before it is
	// read.
	worker.join();
	testing::internal::GetCapturedStdout();
	ASSERT_EQ(errors.Lines.size(), 1u);
	const std::vector<std::string> frames = frameLines(errors.Lines[0].Info.CallStackText);
	ASSERT_FALSE(frames.empty());
	EXPECT_NE(frames[0].find(": (anonymous namespace)::reportError(int, char const*) + "), std::string::npos) << frames[0];
	// The worker's stack, not the one of the thread that set up the logs.
	for (const std::string &frame : frames)
		EXPECT_EQ(frame.find("_Test::TestBody() + "), std::string::npos) << frame;
}

TEST(CallStack, CollectionAppendsAndSaysNoLogWithoutHistory)
{
	setupDebug(nullptr, true);
	// With no memory displayer there is no history to append, and the collection writes "No log"
	// in its place.
	TheMemDisplayer = nullptr;
	std::string text = "kept";
	const int collectAt = __LINE__ + 1;
	collectCallStack(text, 4);
	// The text passed in is extended, not replaced, so "kept" stays in front.
	ASSERT_EQ(text.rfind("kept\nCallstack:\n" + Separator, 0), 0u) << text;
	const std::string tail = Separator + "\nNo log\n" + Separator;
	EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
	const std::vector<std::string> frames = frameLines(text);
	ASSERT_FALSE(frames.empty());
	EXPECT_NE(frames[0].find(sourceOf(collectAt) + "CallStack_CollectionAppendsAndSaysNoLogWithoutHistory_Test::TestBody()"),
	          std::string::npos)
		<< text;

	// A qualifier after the parameter list is dropped.
	std::string probe;
	// Expected as collect(string&): the std prefix goes, the reference stays, and the const of the
	// function itself is left out.
	CProbe().collect(probe);
	const std::vector<std::string> probeFrames = frameLines(probe);
	ASSERT_FALSE(probeFrames.empty());
	EXPECT_NE(probeFrames[0].find(": (anonymous namespace)::CProbe::collect(string&) + "), std::string::npos)
		<< probeFrames[0];
	EXPECT_EQ(probeFrames[0].find("const"), std::string::npos) << probeFrames[0];
}

TEST(CallStack, WriteToPutsTheFramesBetweenItsBanners)
{
	setupDebug(nullptr, true);
	testing::internal::CaptureStdout();
	logInfo("before the dump");
	testing::internal::GetCapturedStdout();
	// A log of its own, with one recorder, keeps the dump apart from the global logs and their
	// displayers.
	CLog target(KindInformation);
	CRecordingDisplayer rec;
	target.attachDisplayer(&rec);
	dumpHistory(target);

	const std::vector<std::string> lines = rec.messages();
	const std::string dashes(78, '-');
	size_t begin = 0, end = 0;
	for (size_t i = 0; i < lines.size(); ++i)
	{
		if (lines[i] == "----------------------------------------- display MemDisplayer callstack -----\n")
			begin = i + 2;
		if (lines[i] == "----------------------------------------- end of MemDisplayer display --------\n")
			end = i - 1;
	}
	// A begin of 0 means that the opening banner was not found.
	ASSERT_GT(begin, 0u);
	ASSERT_GT(end, begin + 1) << "at least writeTo and its caller";
	EXPECT_EQ(lines[begin - 1], dashes + "\n");
	EXPECT_EQ(lines[end], dashes + "\n");
	for (size_t i = begin; i < end; ++i)
	{
		EXPECT_EQ(lines[i].rfind("   ", 0), 0u) << lines[i];
		EXPECT_EQ(lines[i].back(), '\n');
		// Cuts off the three blanks in front and the line end, 4 characters in total. The
		// separator in a dump is " : ", not the ": " of error stacks.
		EXPECT_TRUE(joinsTwoTexts(lines[i].substr(3, lines[i].size() - 4), " : ")) << lines[i];
	}
	// The dump starts with writeTo itself, whereas stacks of error lines leave out the logging
	// functions.
	EXPECT_NE(lines[begin].find(" : KVMISC::CMemDisplayer::writeTo(KVMISC::CLog*) + "), std::string::npos) << lines[begin];
	EXPECT_NE(lines[begin + 1].find(std::string(ThisFile) + "(" + std::to_string(DumpCallAt) + ") : "
	                                "(anonymous namespace)::dumpHistory(KVMISC::CLog&) + "),
	          std::string::npos)
		<< lines[begin + 1];
}

TEST(CallStackText, TypeNames)
{
	struct Case
	{
		const char *Type;
		const char *Compact;
		const char *Display;
	};
	// Compact loses blanks, const and the reference but keeps the pointer, so " char const*"
	// becomes "char*". Display shortens the names alone: blanks of the input stay, which explains
	// the gap in "string > >".
	const Case cases[] = {
		{"std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> > const&", "string", "string const&"},
		{" std::string*", "string*", " string*"},
		{" char const*", "char*", " char const*"},
		{"std::vector<std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> >, "
		 "std::allocator<std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> > > >&",
		 "vector<string,allocator<string>>", "vector<string, allocator<string > >&"},
		{"int", "int", "int"},
	};
	for (const Case &c : cases)
	{
		const CTypeNames names = simplifyTypeNames(c.Type);
		EXPECT_EQ(names.Compact, c.Compact) << c.Type;
		EXPECT_EQ(names.Display, c.Display) << c.Type;
	}
}

TEST(CallStackText, FunctionAndSourceOfAddresses)
{
	const uintptr_t start = reinterpret_cast<uintptr_t>(&takesIntAndText);
	// The exact start of a function is shown without a displacement; three bytes further on, " + 3
	// bytes" is added.
	EXPECT_EQ(functionText(start), "(anonymous namespace)::takesIntAndText(int, char const*)");
	EXPECT_EQ(functionText(start + 3), "(anonymous namespace)::takesIntAndText(int, char const*) + 3 bytes");
	// A return address is looked up at its call, and its displacement kept.
	EXPECT_EQ(functionText(start + 3, true), "(anonymous namespace)::takesIntAndText(int, char const*) + 3 bytes");
	EXPECT_NE(sourceText(start).find(std::string(ThisFile) + "("), std::string::npos) << sourceText(start);

	// Code outside every module: no line, no module, no symbol.
	std::vector<char> block(64);
	// Heap memory belongs to no loaded module, so both lookups must fall back to their placeholder
	// texts. The address is expected in upper-case hexadecimal.
	const uintptr_t heap = reinterpret_cast<uintptr_t>(block.data());
	char expected[64];
	std::snprintf(expected, sizeof(expected), "<NoModule>!0x%" PRIXPTR, heap);
	EXPECT_EQ(sourceText(heap), expected);
	EXPECT_EQ(functionText(heap), "NoSymbol");
	Sink = takesIntAndText(1, "a");
}

TEST(FaultReport, DescriptionsOfFaultRecords)
{
	setupDebug(nullptr, true);
	// One captured stack serves all the records below; the faults are made up, so the frames have
	// nothing to do with the addresses in them.
	OS::CStackFrames frames;
	ASSERT_TRUE(OS::captureStack(frames, 0));
	const std::string program = fileNameOf(OS::executablePath()) + " ";

	struct Case
	{
		CFaultRecord Record;
		const char *Subject;
		const char *Head; // the reason up to the stack
	};
	// A record is a code, an address, a parameter count and the parameters. For an access
	// violation the first parameter selects read (0) or write (1) and the second is the target, so
	// {1, 0} reads "write at <NULL>". For the memory failure the first is the size, 100. A timeout
	// has no description line, and an unknown code is printed in its place.
	const Case cases[] = {
		{{0xC0000005, 0x1234, 2, {0, 0x5678}}, "Access Violation at 0x1234",
		 "Access Violation exception generated at 0x1234, thread attempts to read at 0x5678.\n"
		 "The thread attempted to read from or write to a virtual address for which it does not have the appropriate access.\n"},
		{{0xC0000005, 0xABC, 2, {1, 0}}, "Access Violation at 0xABC",
		 "Access Violation exception generated at 0xABC, thread attempts to write at <NULL>.\n"
		 "The thread attempted to read from or write to a virtual address for which it does not have the appropriate access.\n"},
		{{0xC0000017, 0, 1, {100, 0}}, "No Memory at <NULL>",
		 "No Memory exception generated at <NULL>, unable to allocate 100 bytes.\n"
		 "Called by HeapAlloc() if you specify HEAP_GENERATE_EXCEPTIONS and there is no memory or heap corruption.\n"},
		{{0x00000102, 0x10, 0, {0, 0}}, "Timeout at 0x10", "Timeout exception generated at 0x10.\n"},
		{{0x12345678, 0x20, 0, {0, 0}}, "Unknown Exception at 0x20",
		 "Unknown Exception exception generated at 0x20.\nUnknown Exception 0x12345678.\n"},
	};
	for (const Case &c : cases)
	{
		// The file is removed for each case because its whole content is compared with this one
		// report below.
		std::remove("log.log");
		const CFaultPointers pointers = {&c.Record, &frames};
		testing::internal::CaptureStderr();
		// Constructing the object is what writes the report, so the capture has to surround the
		// constructor.
		EDebug fault(&pointers);
		const std::string errors = testing::internal::GetCapturedStderr();
		const std::string reason = fault.what();
		EXPECT_EQ(fault.subject(), program + c.Subject);
		EXPECT_EQ(reason.rfind(std::string(c.Head) + "\nCallstack:\n" + Separator, 0), 0u) << reason;
		EXPECT_FALSE(frameLines(reason).empty());
		// The report is written whole on the error output and in the log file.
		const std::string report = fault.subject() + "\n" + reason;
		EXPECT_EQ(errors, report);
		EXPECT_EQ(readFile("log.log"), report);
	}

	// The call-stack request describes nothing and writes nothing.
	std::remove("log.log");
	// With this code the object serves only to fetch a stack text. The log file was removed just
	// before, so its absence afterwards proves that nothing was written.
	const CFaultRecord request = {CallStackRequestCode, 0x30, 1, {0, 0}};
	const CFaultPointers pointers = {&request, &frames};
	testing::internal::CaptureStderr();
	EDebug stack(&pointers);
	EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
	EXPECT_EQ(std::string(stack.what()).rfind("\nCallstack:\n" + Separator, 0), 0u) << stack.what();
	EXPECT_FALSE(std::filesystem::exists("log.log"));
}

TEST(FaultReport, WithoutFaultPointers)
{
	setupDebug(nullptr, true);
	CRecordingDisplayer &rec = recordFiltered(AssertLog);
	testing::internal::CaptureStdout();
	// Null pointers fail an assertion, and the object still ends up with a usable fixed text.
	EDebug fault(nullptr);
	testing::internal::GetCapturedStdout();
	EXPECT_STREQ(fault.what(), "Unknown exception, don't have context.");
	ASSERT_EQ(rec.Lines.size(), 1u);
	EXPECT_EQ(rec.Lines[0].Message, "\"pexp != 0\" \n");
}

namespace {

volatile int *NullTarget = nullptr;
// Volatile, so the compiler cannot see that the divisor is zero and has to emit a real division.
volatile int Zero = 0;
// Read afresh in each call; as it might change, the compiler cannot treat the recursion as
// endless.
volatile bool StopRecursion = false;

KV_FAULTY void writeToNull()
{
	*NullTarget = 1;
}

KV_FAULTY int divideByZero(int n)
{
	return n / Zero;
}

KV_FAULTY int recurse(int depth)
{
	// Each call takes at least 1 KB, so a stack of 8 MB is used up after fewer than 8192 calls.
	volatile char pad[1024];
	pad[0] = static_cast<char>(depth);
	if (StopRecursion)
		return 0;
	// The addition after the call keeps this from being turned into a loop that would never fill
	// the stack.
	return recurse(depth + 1) + pad[0];
}

} // namespace

TEST(FaultReport, FaultsInAChildLeaveTheirReport)
{
#if defined(__SANITIZE_THREAD__)
	// The report resolves symbols inside the signal handler (after the frames
	// are taken, under the watchdog); ThreadSanitizer stops on every such
	// allocation and holds back the watchdog's alarm.
	GTEST_SKIP() << "fault reports are not run under ThreadSanitizer";
#endif
	struct Case
	{
		const char *Name;
		void (*Fault)();
		// The null write and the stack overflow both end in SIGSEGV, so the report itself has to
		// tell them apart by name.
		int Signal;
		const char *GeneratedBefore; // the line after the subject, around the address
		const char *GeneratedAfter;
		const char *Description;
		const char *FirstFrame;
	};
	const Case cases[] = {
		{"Access Violation", [] { writeToNull(); }, SIGSEGV,
		 "Access Violation exception generated at ", ", thread attempts to write at <NULL>.",
		 "The thread attempted to read from or write to a virtual address for which it does not have the appropriate access.",
		 ": (anonymous namespace)::writeToNull()"},
		{"Integer Divide By Zero", [] { Sink = divideByZero(7); }, SIGFPE,
		 "Integer Divide By Zero exception generated at ", ".",
		 "The thread attempted to divide an integer value by an integer divisor of zero.",
		 ": (anonymous namespace)::divideByZero(int)"},
		{"Stack Overflow", [] { Sink = recurse(0); }, SIGSEGV, "Stack Overflow exception generated at ", ".",
		 "Stack overflow. Can occur during errant recursion, or when a function creates a particularly large array on the stack.",
		 ": (anonymous namespace)::recurse(int)"},
	};
	const std::string program = fileNameOf(OS::executablePath());
	for (const Case &c : cases)
	{
		SCOPED_TRACE(c.Name);
		std::remove("log.log");
		// The statement runs in a child process, which sets up its own handling and must still die
		// by the original signal after reporting. The pattern is matched against the child's error
		// output; the log file it leaves in the shared working folder is read by the parent
		// afterwards.
		EXPECT_EXIT(
			{
				setupDebug(nullptr, true);
				logInfo("before the fault");
				c.Fault();
			},
			testing::KilledBySignal(c.Signal), std::string(c.Name) + " exception generated");

		const std::vector<std::string> lines = splitLines(readFile("log.log"));
		size_t subject = 0;
		// Skips what was logged before the fault, such as the information line, up to the subject
		// line of the report.
		while (subject < lines.size() && lines[subject].rfind(program + " " + c.Name + " at 0x", 0) != 0)
			++subject;
		// Also fails when no subject was found, since the index then equals the number of lines.
		ASSERT_LT(subject + 5, lines.size()) << readFile("log.log");
		EXPECT_TRUE(matchesWithAddress(lines[subject], program + " " + c.Name + " at ", "")) << lines[subject];
		EXPECT_TRUE(matchesWithAddress(lines[subject + 1], c.GeneratedBefore, c.GeneratedAfter)) << lines[subject + 1];
		EXPECT_EQ(lines[subject + 2], c.Description);
		EXPECT_EQ(lines[subject + 3], "");
		EXPECT_EQ(lines[subject + 4], "Callstack:");
		// The line end removed by splitLines is put back before comparing with Separator.
		EXPECT_EQ(lines[subject + 5] + "\n", Separator);
		ASSERT_LT(subject + 6, lines.size());
		// The faulting function must be the first frame, with no frame of the signal handler in
		// front of it.
		EXPECT_NE(lines[subject + 6].find(c.FirstFrame), std::string::npos) << lines[subject + 6];
		const std::string text = readFile("log.log");
		EXPECT_NE(text.find("Log with no filter:\n" + Separator), std::string::npos);
		EXPECT_NE(text.find(" : before the fault\n"), std::string::npos) << "the history is part of the report";
	}
}
