// The report window and the clipboard copy, under a private X server that
// every test starts and stops itself. Each case runs report_probe in a child
// process and drives it from outside: xdotool clicks and types, xprop and the
// window module's own description read the dialog back, xclip reads the
// clipboard. The console fallbacks run the probe on a pseudo-terminal.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

const int WaitMs = 30000; // generous: CI machines may be loaded

// A child process whose output (standard output and error together) is read
// through a pipe, or through a pseudo-terminal that is its controlling
// terminal.
class CChild
{
public:
	~CChild()
	{
		if (_Pid > 0 && !_Ended)
		{
			kill(_Pid, SIGKILL);
			waitpid(_Pid, &_Status, 0);
		}
		if (_Fd >= 0)
			close(_Fd);
	}

	// env: variables to set; an entry whose value is "\x01" is removed.
	bool start(const std::vector<std::string> &argv, const std::map<std::string, std::string> &env, bool terminal)
	{
		int pipeFds[2] = {-1, -1};
		if (terminal)
		{
			_Pid = forkpty(&_Fd, nullptr, nullptr, nullptr);
		}
		else
		{
			if (pipe(pipeFds) != 0)
				return false;
			_Pid = fork();
		}
		if (_Pid == 0)
		{
			if (!terminal)
			{
				setsid(); // no controlling terminal
				dup2(pipeFds[1], 1);
				dup2(pipeFds[1], 2);
				close(pipeFds[0]);
				close(pipeFds[1]);
				const int null = open("/dev/null", O_RDONLY);
				dup2(null, 0);
			}
			for (const auto &e : env)
			{
				if (e.second == "\x01")
					unsetenv(e.first.c_str());
				else
					setenv(e.first.c_str(), e.second.c_str(), 1);
			}
			std::vector<char *> args;
			for (const std::string &a : argv)
				args.push_back(const_cast<char *>(a.c_str()));
			args.push_back(nullptr);
			execvp(args[0], args.data());
			_exit(127);
		}
		if (!terminal)
		{
			close(pipeFds[1]);
			_Fd = pipeFds[0];
			if (_Pid < 0)
				close(pipeFds[0]);
		}
		return _Pid > 0;
	}

	// Reads until text has appeared in the output; false at the end of the
	// output or after ms milliseconds without it.
	bool waitFor(const std::string &text, int ms = WaitMs)
	{
		const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
		while (_Output.find(text, _Seen) == std::string::npos)
		{
			const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
			if (left <= 0 || !readSome(static_cast<int>(left)))
				return _Output.find(text, _Seen) != std::string::npos;
		}
		_Seen = _Output.find(text, _Seen) + text.size();
		return true;
	}

	void send(const std::string &keys)
	{
		ASSERT_EQ(write(_Fd, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
	}

	// Reads to the end of the output and waits for the end of the child;
	// kills it after ms milliseconds. True when it ended by itself.
	bool finish(int ms = WaitMs)
	{
		const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
		for (;;)
		{
			const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
			if (left <= 0 || !readSome(static_cast<int>(left)))
				break;
		}
		while (!_Ended && Clock::now() < deadline)
		{
			if (waitpid(_Pid, &_Status, WNOHANG) == _Pid)
				_Ended = true;
			else
				std::this_thread::sleep_for(std::chrono::milliseconds(10));
		}
		if (_Ended)
			return true;
		kill(_Pid, SIGKILL);
		waitpid(_Pid, &_Status, 0);
		_Ended = true;
		_Killed = true;
		return false;
	}

	const std::string &output() const { return _Output; }
	bool exited() const { return _Ended && !_Killed && WIFEXITED(_Status); }
	int exitStatus() const { return WEXITSTATUS(_Status); }
	int signal() const { return _Ended && WIFSIGNALED(_Status) ? WTERMSIG(_Status) : 0; }
	bool running() { return _Pid > 0 && !_Ended && waitpid(_Pid, &_Status, WNOHANG) == 0; }

private:
	// False at the end of the output.
	bool readSome(int ms)
	{
		pollfd pfd = {_Fd, POLLIN, 0};
		const int ready = poll(&pfd, 1, ms);
		if (ready <= 0)
			return ready == 0 ? false : errno == EINTR;
		char buf[4096];
		const ssize_t n = read(_Fd, buf, sizeof(buf));
		if (n <= 0)
			return false; // end of the pipe, or EIO once a terminal's child is gone
		_Output.append(buf, static_cast<size_t>(n));
		return true;
	}

	pid_t _Pid = -1;
	int _Fd = -1;
	std::string _Output;
	size_t _Seen = 0;
	bool _Ended = false;
	bool _Killed = false;
	int _Status = 0;
};

// The geometry every dialog must have, and where the tests click.
struct CWidget
{
	const char *Name;
	int X, Y, W, H;
	int cx() const { return X + W / 2; }
	int cy() const { return Y + H / 2; }
};

const CWidget Widgets[] = {
	{"header", 7, 7, 429, 51},   {"report", 7, 70, 429, 212}, {"box", 7, 290, 429, 18},
	{"debug", 7, 315, 75, 25},   {"ignore", 89, 315, 75, 25}, {"quit", 171, 315, 75, 25},
	{"send", 349, 315, 90, 25},
};

const CWidget &widget(const std::string &name)
{
	for (const CWidget &w : Widgets)
		if (name == w.Name)
			return w;
	throw std::runtime_error("no widget " + name);
}

const char *const DefaultHeader = "This application stopped to display this report.";
const char *const MailSentence = " Send report will only email the contents of the box below. Please, send it to help us.";

// One widget line of the module's description: name key=value ... text=...
std::map<std::string, std::string> parseWidget(const std::string &layout, const std::string &name)
{
	std::map<std::string, std::string> out;
	std::istringstream lines(layout);
	std::string line;
	while (std::getline(lines, line))
	{
		if (line.compare(0, name.size() + 1, name + " ") != 0)
			continue;
		const size_t text = line.find(" text=");
		out["text"] = text == std::string::npos ? "" : line.substr(text + 6);
		std::istringstream fields(line.substr(name.size() + 1, text - name.size() - 1));
		std::string field;
		while (fields >> field)
		{
			const size_t eq = field.find('=');
			out[field.substr(0, eq)] = field.substr(eq + 1);
		}
	}
	return out;
}

// "YYYY/MM/DD hh:mm:ss"
bool isDate(const std::string &text)
{
	const std::string form = "dddd/dd/dd dd:dd:dd";
	if (text.size() != form.size())
		return false;
	for (size_t i = 0; i < form.size(); ++i)
		if (form[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(text[i])) : text[i] != form[i])
			return false;
	return true;
}

// A probe that ended by itself, with status 0 (a sanitizer report, for one,
// ends it with another).
::testing::AssertionResult endedWell(CChild &c, int ms = WaitMs)
{
	if (!c.finish(ms))
		return ::testing::AssertionFailure() << "still running after " << ms << " ms:\n" << c.output();
	if (!c.exited() || c.exitStatus() != 0)
		return ::testing::AssertionFailure() << "ended with status " << (c.exited() ? c.exitStatus() : -1)
		                                     << ", signal " << c.signal() << ":\n" << c.output();
	return ::testing::AssertionSuccess();
}

// Sockets of display numbers, as the X client library names them.
std::string displaySocketPath(int n)
{
	return "/tmp/.X11-unix/X" + std::to_string(n);
}

// The abstract UNIX socket name of display n: a 0, then the path.
socklen_t abstractDisplayAddress(int n, sockaddr_un &a)
{
	a = {};
	a.sun_family = AF_UNIX;
	const std::string name = displaySocketPath(n);
	std::memcpy(a.sun_path + 1, name.data(), name.size());
	return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
}

int listening(int fd, const sockaddr *address, socklen_t length)
{
	if (fd >= 0 && bind(fd, address, length) == 0 && listen(fd, 64) == 0)
		return fd;
	if (fd >= 0)
		close(fd);
	return -1;
}

int listenAbstractDisplay(int n)
{
	sockaddr_un a;
	const socklen_t length = abstractDisplayAddress(n, a);
	return listening(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0), reinterpret_cast<const sockaddr *>(&a), length);
}

// A display number from `from` up whose abstract socket this process now
// listens on, and that has no socket file; -1 when none is found.
int listenOnFreeDisplay(int &fd, int from)
{
	for (int n = from; n < from + 200; ++n)
	{
		if (fs::exists(displaySocketPath(n)))
			continue; // a server of that number
		fd = listenAbstractDisplay(n);
		if (fd >= 0)
			return n;
	}
	return -1;
}

class ReportWindow : public ::testing::Test
{
protected:
	// An X server resets, dropping what it holds, each time its last client
	// leaves, unless told not to; the tests' server is told not to.
	virtual bool serverResets() const { return false; }

	void SetUp() override
	{
		int fds[2];
		ASSERT_EQ(pipe(fds), 0);
		_Server = fork();
		ASSERT_GE(_Server, 0);
		if (_Server == 0)
		{
			close(fds[0]);
			const int null = open("/dev/null", O_RDWR);
			dup2(null, 0);
			dup2(null, 1);
			dup2(null, 2);
			const std::string fd = std::to_string(fds[1]);
			// -displayfd: the server picks a free display and writes its
			// number there once it accepts connections.
			std::vector<const char *> argv = {"Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1024x768x24",
			                                  "-nolisten", "tcp"};
			if (!serverResets())
				argv.push_back("-noreset");
			argv.push_back(nullptr);
			execvp(argv[0], const_cast<char *const *>(argv.data()));
			_exit(127);
		}
		close(fds[1]);
		std::string number;
		const auto deadline = Clock::now() + std::chrono::milliseconds(WaitMs);
		while (number.find('\n') == std::string::npos && Clock::now() < deadline)
		{
			pollfd pfd = {fds[0], POLLIN, 0};
			if (poll(&pfd, 1, 200) <= 0)
				continue;
			char c;
			if (read(fds[0], &c, 1) != 1)
				break;
			number += c;
		}
		close(fds[0]);
		ASSERT_NE(number.find('\n'), std::string::npos) << "Xvfb did not start (package xvfb)";
		Display = ":" + number.substr(0, number.find('\n'));
	}

	void TearDown() override
	{
		if (_Server > 0)
		{
			kill(_Server, SIGTERM);
			int status;
			waitpid(_Server, &status, 0);
		}
	}

	// Runs a tool on the private display and waits for it.
	struct CRun
	{
		bool Ended;
		int Status;
		std::string Output;
	};

	CRun run(const std::vector<std::string> &argv, int ms = WaitMs)
	{
		CChild c;
		c.start(argv, {{"DISPLAY", Display}}, false);
		const bool ended = c.finish(ms);
		return CRun{ended && c.exited(), c.exited() ? c.exitStatus() : -1, c.output()};
	}

	std::unique_ptr<CChild> probe(std::vector<std::string> args, const std::string &exe = REPORT_PROBE,
	                              bool terminal = false, const std::string &display = "")
	{
		args.insert(args.begin(), exe);
		auto c = std::make_unique<CChild>();
		EXPECT_TRUE(c->start(args, {{"DISPLAY", display.empty() ? Display : display}}, terminal));
		return c;
	}

	// The id of the visible window whose name matches the pattern, once there.
	std::string window(const std::string &pattern)
	{
		CRun r = run({"xdotool", "search", "--sync", "--onlyvisible", "--name", pattern});
		EXPECT_TRUE(r.Ended && r.Status == 0) << "no window " << pattern << ": " << r.Output;
		return r.Output.substr(0, r.Output.find('\n'));
	}

	bool windowShown(const std::string &pattern)
	{
		CRun r = run({"xdotool", "search", "--onlyvisible", "--name", pattern});
		return r.Status == 0 && !r.Output.empty();
	}

	bool windowGoneWithin(const std::string &pattern, int ms = WaitMs)
	{
		const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
		while (windowShown(pattern))
		{
			if (Clock::now() > deadline)
				return false;
			std::this_thread::sleep_for(std::chrono::milliseconds(20));
		}
		return true;
	}

	void click(const std::string &win, const std::string &name)
	{
		const CWidget &w = widget(name);
		// The check box's square sits at the left of its row.
		const int x = name == "box" ? w.X + 8 : w.cx();
		CRun r = run({"xdotool", "mousemove", "--window", win, std::to_string(x), std::to_string(w.cy()), "click", "1"});
		EXPECT_EQ(r.Status, 0) << r.Output;
	}

	// Without a window manager the keyboard follows the pointer.
	void key(const std::string &win, const std::string &name)
	{
		CRun r = run({"xdotool", "mousemove", "--window", win, "20", "20", "key", name});
		EXPECT_EQ(r.Status, 0) << r.Output;
	}

	std::string clipboard(const std::string &selection)
	{
		CRun r = run({"xclip", "-o", "-selection", selection}, 10000);
		return r.Status == 0 ? r.Output : "<none>";
	}

	std::string Display;

private:
	pid_t _Server = -1;
};

const std::string MainWindow = "^Kivo report$";

TEST_F(ReportWindow, LayoutTextsAndWindowHints)
{
	struct Case
	{
		const char *name;
		std::vector<std::string> args;
		std::string caption, header;
		bool boxShown;
		int boxValue, debug, ignore, quit, send;
	} cases[] = {
		{"defaults, no email hook", {}, "Kivo report", DefaultHeader, true, 0, 1, 1, 1, 0},
		{"own texts, a hook, the box ticked",
		 {"title=tool Kivo Assert", "header=Mind @home & away", "hook=ok", "boxstate=1"},
		 "tool Kivo Assert",
		 std::string("Mind @home & away") + MailSentence,
		 true, 1, 1, 1, 1, 1},
		{"everything disabled", {"box=0", "debug=0", "ignore=0", "quit=0", "send=0", "hook=ok"}, "Kivo report",
		 DefaultHeader, false, 0, 0, 0, 0, 0},
	};
	for (const Case &c : cases)
	{
		SCOPED_TRACE(c.name);
		std::vector<std::string> args = c.args;
		args.push_back("describe=1");
		args.push_back(std::string("body=first\nsecond\r\n") + "third 100% %s\n");
		auto p = probe(args);
		ASSERT_TRUE(p->waitFor("layout-end")) << p->output();
		const std::string layout = p->output();
		const std::string win = window("^" + c.caption + "$");

		auto w = parseWidget(layout, "window");
		EXPECT_EQ(w["w"], "456");
		EXPECT_EQ(w["h"], "375");
		EXPECT_EQ(w["modal"], "1");
		EXPECT_EQ(w["text"], c.caption);
		for (const CWidget &expected : Widgets)
		{
			auto got = parseWidget(layout, expected.Name);
			if (std::string(expected.Name) == "box" && !c.boxShown)
			{
				EXPECT_TRUE(got.empty()) << layout;
				continue;
			}
			SCOPED_TRACE(expected.Name);
			EXPECT_EQ(got["x"], std::to_string(expected.X));
			EXPECT_EQ(got["y"], std::to_string(expected.Y));
			EXPECT_EQ(got["w"], std::to_string(expected.W));
			EXPECT_EQ(got["h"], std::to_string(expected.H));
			EXPECT_EQ(got["font"], "0") << "Helvetica";
			EXPECT_EQ(got["size"], "12");
		}
		// FLTK shows "@@" as "@"; "&" is plain text in a label.
		std::string header = c.header;
		for (size_t at = header.find('@'); at != std::string::npos; at = header.find('@', at + 2))
			header.insert(at, "@");
		EXPECT_EQ(parseWidget(layout, "header")["text"], header);
		EXPECT_EQ(parseWidget(layout, "report")["text"], "first\\nsecond\\nthird 100% %s\\n")
			<< "every line end shown as one";
		if (c.boxShown)
		{
			EXPECT_EQ(parseWidget(layout, "box")["text"], "Don't display this report again");
			EXPECT_EQ(parseWidget(layout, "box")["value"], std::to_string(c.boxValue));
		}
		EXPECT_EQ(parseWidget(layout, "debug")["active"], std::to_string(c.debug));
		EXPECT_EQ(parseWidget(layout, "ignore")["active"], std::to_string(c.ignore));
		EXPECT_EQ(parseWidget(layout, "quit")["active"], std::to_string(c.quit));
		EXPECT_EQ(parseWidget(layout, "send")["active"], std::to_string(c.send));
		EXPECT_EQ(parseWidget(layout, "send")["text"], "Send report");

		// What the X server knows of the window.
		CRun geometry = run({"xdotool", "getwindowgeometry", win});
		EXPECT_NE(geometry.Output.find("Geometry: 456x375"), std::string::npos) << geometry.Output;
		CRun props = run({"xprop", "-id", win, "WM_NAME", "_NET_WM_STATE", "_MOTIF_WM_HINTS", "WM_NORMAL_HINTS"});
		EXPECT_NE(props.Output.find("WM_NAME(STRING) = \"" + c.caption + "\""), std::string::npos) << props.Output;
		EXPECT_NE(props.Output.find("_NET_WM_STATE_ABOVE"), std::string::npos) << props.Output;
		// Functions: move only (no close); decorations: border and title.
		EXPECT_NE(props.Output.find("_MOTIF_WM_HINTS(_MOTIF_WM_HINTS) = 0x3, 0x4, 0xa"), std::string::npos)
			<< props.Output;
		EXPECT_NE(props.Output.find("maximum size: 456 by 375"), std::string::npos) << props.Output;

		if (std::string(c.name).find("defaults") == 0)
		{
			// The picture of the dialog, kept under the build folder.
			const fs::path dir = fs::path(KV_BINARY_DIR) / "test-artefacts";
			fs::create_directories(dir);
			const fs::path shot = dir / "report_window.xwd";
			CRun xwd = run({"xwd", "-silent", "-id", win, "-out", shot.string()});
			EXPECT_EQ(xwd.Status, 0) << xwd.Output;
			EXPECT_GT(fs::exists(shot) ? fs::file_size(shot) : 0, 456u * 375u * 3u);
		}
		key(win, "Escape");
		ASSERT_TRUE(endedWell(*p));
		EXPECT_NE(p->output().find("result=1 box=" + std::to_string(c.boxValue)), std::string::npos) << p->output();
	}
}

TEST_F(ReportWindow, Answers)
{
	struct Case
	{
		const char *name;
		std::vector<std::string> args;
		std::vector<std::string> clicks; // widget names, or "key:<name>"
		std::string result;
	} cases[] = {
		{"Debug answered", {}, {"debug"}, "result=0 box=0"},
		{"Ignore", {}, {"ignore"}, "result=1 box=0"},
		{"Quit answered", {}, {"quit"}, "result=2 box=0"},
		{"Escape", {}, {"key:Escape"}, "result=1 box=0"},
		{"Escape with Ignore disabled", {"ignore=0"}, {"key:Escape"}, "result=1 box=0"},
		{"tick, then Ignore", {}, {"box", "ignore"}, "result=1 box=1"},
		{"untick, then Quit", {"boxstate=1"}, {"box", "quit"}, "result=2 box=0"},
		{"tick twice", {}, {"box", "box", "debug"}, "result=0 box=0"},
		{"disabled Debug, Quit and Send do not answer",
		 {"debug=0", "quit=0", "send=0", "hook=ok"},
		 {"debug", "quit", "send", "ignore"},
		 "result=1 box=0 hooks=0"},
		{"Send report without a hook is disabled", {}, {"send", "quit"}, "result=2 box=0 hooks=0"},
		{"disabled Ignore does not answer", {"ignore=0"}, {"ignore", "quit"}, "result=2 box=0"},
	};
	for (const Case &c : cases)
	{
		SCOPED_TRACE(c.name);
		auto p = probe(c.args);
		const std::string win = window(MainWindow);
		for (const std::string &action : c.clicks)
		{
			if (action.compare(0, 4, "key:") == 0)
				key(win, action.substr(4));
			else
				click(win, action);
		}
		ASSERT_TRUE(endedWell(*p));
		EXPECT_NE(p->output().find(c.result), std::string::npos) << p->output();
		EXPECT_TRUE(windowGoneWithin(MainWindow)) << "the dialog is destroyed once answered";
	}
}

TEST_F(ReportWindow, QuitAndDebugAtOnce)
{
	auto quit = probe({"quit=1"});
	click(window(MainWindow), "quit");
	ASSERT_TRUE(quit->finish());
	EXPECT_TRUE(quit->exited());
	EXPECT_EQ(quit->exitStatus(), 0) << quit->output();
	EXPECT_EQ(quit->output().find("result="), std::string::npos) << "ended before showReport returned";

	auto debug = probe({"debug=1"});
	click(window(MainWindow), "debug");
	ASSERT_TRUE(debug->finish());
	EXPECT_EQ(debug->signal(), SIGTRAP) << debug->output();
}

TEST_F(ReportWindow, SendReportThroughTheHook)
{
	// Success: the message, then Send report is disabled; the dialog stays.
	auto ok = probe({"hook=ok", "body=one\ntwo\n"});
	std::string win = window(MainWindow);
	click(win, "send");
	key(window("^email$"), "Return");
	ASSERT_TRUE(windowGoneWithin("^email$"));
	click(win, "send"); // disabled now: no hook call and no message
	click(win, "quit");
	ASSERT_TRUE(endedWell(*ok));
	EXPECT_NE(ok->output().find("hook leading=1 subject=the subject body=one\\r\\ntwo\\r\\n\n"), std::string::npos)
		<< ok->output();
	EXPECT_NE(ok->output().find("result=2 box=0 hooks=1"), std::string::npos) << ok->output();

	// Failure: the message each time, Send report stays enabled.
	auto failing = probe({"hook=fail"});
	win = window(MainWindow);
	for (int i = 0; i < 2; ++i)
	{
		click(win, "send");
		key(window("^email$"), "Return");
		ASSERT_TRUE(windowGoneWithin("^email$"));
	}
	click(win, "ignore");
	ASSERT_TRUE(endedWell(*failing));
	EXPECT_NE(failing->output().find("result=1 box=0 hooks=2"), std::string::npos) << failing->output();
}

TEST_F(ReportWindow, ClipboardCopy)
{
	// A failed check (no window: KIVO_IGNORE_ASSERT is set) leaves its line
	// on both selections, served after the program has ended.
	auto check = probe({"action=check"});
	ASSERT_TRUE(endedWell(*check));
	const std::string out = check->output();
	ASSERT_NE(out.find("checked"), std::string::npos) << out;
	const size_t at = out.find("line=");
	ASSERT_NE(at, std::string::npos) << out;
	const std::string line = out.substr(at + 5, out.find('\n', at) - at - 5);
	const std::string expectedRest = " AST report_probe report_probe.cpp " + line + ": \"1 == 2\" clipboard probe\n";
	for (const char *selection : {"clipboard", "primary"})
	{
		const std::string text = clipboard(selection);
		EXPECT_TRUE(isDate(text.substr(0, 19)) && text.substr(19) == expectedRest) << selection << ": " << text;
	}
	CRun targets = run({"xclip", "-o", "-selection", "clipboard", "-t", "TARGETS"});
	EXPECT_NE(targets.Output.find("UTF8_STRING"), std::string::npos) << targets.Output;

	// A text too large for one request goes over in pieces; a later copy
	// takes the selections over.
	const fs::path big = fs::temp_directory_path() / ("kvreport_big_" + std::to_string(getpid()));
	std::string text;
	for (int i = 0; text.size() < 1500000; ++i)
		text += "line " + std::to_string(i) + " of a long report\n";
	std::ofstream(big, std::ios::binary) << text;
	auto copy = probe({"action=copy", "textfile=" + big.string()});
	ASSERT_TRUE(endedWell(*copy));
	fs::remove(big);
	EXPECT_NE(copy->output().find("copied=1"), std::string::npos) << copy->output();
	const std::string back = clipboard("clipboard");
	EXPECT_EQ(back.size(), text.size());
	EXPECT_TRUE(back == text) << "the large text differs";
	EXPECT_EQ(clipboard("primary").size(), text.size());
}

TEST_F(ReportWindow, ConsoleOrNothingWhenNoWindow)
{
	// A display that does not exist.
	std::string missingDisplay;
	for (int n = 900; missingDisplay.empty(); ++n)
		if (!fs::exists("/tmp/.X11-unix/X" + std::to_string(n)))
			missingDisplay = ":" + std::to_string(n);

	// A program without the module beside it.
	char dirTemplate[] = "/tmp/kvreport_alone.XXXXXX";
	ASSERT_NE(mkdtemp(dirTemplate), nullptr);
	const fs::path alone = fs::path(dirTemplate) / "report_probe";
	fs::copy_file(REPORT_PROBE, alone);
	const bool installed = fs::exists(REPORT_MODULE_INSTALLED);

	struct Case
	{
		const char *name;
		std::string exe, display, between;
	} cases[] = {
		{"no module", alone.string(), Display, "between=copy:" REPORT_MODULE},
		{"a display that does not exist", REPORT_PROBE, missingDisplay, "between=display:" + Display},
	};
	for (const Case &c : cases)
	{
		SCOPED_TRACE(c.name);
		if (installed && c.exe == alone.string())
			continue; // the installed module would be found
		// On a terminal: the console form, and again for the second report,
		// when the module or the display would now be there.
		auto p = probe({"times=2", c.between}, c.exe, true, c.display);
		ASSERT_TRUE(p->waitFor("(Enter or Escape: Ignore) ? ")) << p->output();
		EXPECT_FALSE(windowShown("Kivo"));
		p->send("i");
		ASSERT_TRUE(p->waitFor("(Enter or Escape: Ignore) ? ")) << p->output();
		EXPECT_FALSE(windowShown("Kivo")) << "no second try";
		p->send("q");
		ASSERT_TRUE(endedWell(*p));
		EXPECT_NE(p->output().find("result=1"), std::string::npos) << p->output();
		EXPECT_NE(p->output().find("result=2"), std::string::npos) << p->output();
		fs::remove(alone.parent_path() / "libkvreport.so"); // copied in by the probe

		// Without a terminal either: nothing waits.
		auto headless = probe({}, c.exe, false, c.display);
		ASSERT_TRUE(endedWell(*headless, 10000));
		EXPECT_NE(headless->output().find("result=3"), std::string::npos) << headless->output();

		// No clipboard either.
		auto copy = probe({"action=copy", "text=not copied"}, c.exe, false, c.display);
		ASSERT_TRUE(endedWell(*copy));
		EXPECT_NE(copy->output().find("copied=0"), std::string::npos) << copy->output();
		EXPECT_EQ(clipboard("clipboard"), "<none>");
	}
	fs::remove_all(dirTemplate);
}

TEST_F(ReportWindow, FaultReportLoadsNoModuleItself)
{
	const std::string prompt = "(Enter or Escape: Ignore) ? ";
	// The module was never loaded: the console form, and it stays unloaded.
	auto alone = probe({"fault=1"}, REPORT_PROBE, true);
	ASSERT_TRUE(alone->waitFor(prompt)) << alone->output();
	EXPECT_FALSE(windowShown("Kivo"));
	alone->send("i");
	ASSERT_TRUE(endedWell(*alone));
	EXPECT_NE(alone->output().find("result=1 box=0 hooks=0 mapped=0"), std::string::npos) << alone->output();

	// Loaded beforehand, without reaching the display: the window.
	auto prepared = probe({"prepare=1", "fault=1"}, REPORT_PROBE, true);
	ASSERT_TRUE(prepared->waitFor("prepared mapped=1 sockets=0")) << prepared->output();
	click(window(MainWindow), "ignore");
	ASSERT_TRUE(endedWell(*prepared));
	EXPECT_NE(prepared->output().find("result=1 box=0 hooks=0 mapped=1"), std::string::npos) << prepared->output();
	EXPECT_EQ(prepared->output().find(prompt), std::string::npos) << prepared->output();

	// No display named: nothing to prepare for.
	CChild headless;
	ASSERT_TRUE(headless.start({REPORT_PROBE, "prepare=1", "fault=1"}, {{"DISPLAY", "\x01"}}, false));
	ASSERT_TRUE(endedWell(headless));
	EXPECT_NE(headless.output().find("prepared mapped=0 sockets=0"), std::string::npos) << headless.output();
	EXPECT_NE(headless.output().find("result=3"), std::string::npos) << headless.output();
}

TEST_F(ReportWindow, WaitingForAnswerOnceTheDialogIsShown)
{
	auto p = probe({"waiting=1"});
	ASSERT_TRUE(p->waitFor("waiting-for-answer")) << p->output();
	EXPECT_TRUE(windowShown(MainWindow)) << "said before the dialog was on the screen";
	const std::string win = window(MainWindow);
	click(win, "box");
	click(win, "ignore");
	ASSERT_TRUE(endedWell(*p));
	const std::string &out = p->output();
	const size_t said = out.find("waiting-for-answer");
	EXPECT_EQ(out.find("waiting-for-answer", said + 1), std::string::npos) << "said more than once:\n" << out;
	EXPECT_LT(said, out.find("result=1 box=1"));
}

// A server as it runs by default: it resets whenever its last client has
// left, as it does between two reports of programs that hold no other
// connection to it.
class ReportWindowOnAResettingServer : public ReportWindow
{
protected:
	bool serverResets() const override { return true; }
};

// Report after report, each from a program that is the server's only client,
// answered by a click or a key: every one shows its window. The last one
// copies its text first, as the message-box displayer does, and the text is
// read back.
TEST_F(ReportWindowOnAResettingServer, OpensAndAnswersTwoHundredTimesInARow)
{
	const struct
	{
		const char *Action; // xdotool's, at a point of the dialog
		const char *Key;    // then pressed, where the pointer is
		const char *Result;
	} answers[] = {
		{"mousemove --window %1 44 327 click 1", nullptr, "result=0 "},  // Debug
		{"mousemove --window %1 126 327 click 1", nullptr, "result=1 "}, // Ignore
		{"mousemove --window %1 208 327 click 1", nullptr, "result=2 "}, // Quit
		{"mousemove --window %1 20 20", "Escape", "result=1 "},
	};
	const int Reports = 200;
	int failed = 0;
	for (int i = 0; i < Reports && failed < 3; ++i)
	{
		const std::string name = "report " + std::to_string(i + 1);
		SCOPED_TRACE(name);
		const auto &answer = answers[i % 4];
		std::vector<std::string> args = {"waiting=1", "title=" + name};
		const bool last = i == Reports - 1;
		if (last)
			args.push_back("copy=" + name);
		auto p = probe(args);
		const bool shown = p->waitFor("waiting-for-answer");
		if (shown)
		{
			// One search for this report's own window, then the answer.
			std::vector<std::string> argv = {"xdotool", "search", "--onlyvisible", "--name", "^" + name + "$"};
			std::istringstream words(answer.Action);
			for (std::string w; words >> w;)
				argv.push_back(w);
			CRun r = run(argv);
			EXPECT_EQ(r.Status, 0) << r.Output;
			if (answer.Key != nullptr)
			{
				r = run({"xdotool", "key", answer.Key});
				EXPECT_EQ(r.Status, 0) << r.Output;
			}
		}
		const bool ended = endedWell(*p);
		const bool answered = p->output().find(answer.Result) != std::string::npos;
		EXPECT_TRUE(shown && ended && answered) << p->output();
		if (!shown || !ended || !answered)
			++failed;
		if (last)
		{
			EXPECT_NE(p->output().find("copied=1"), std::string::npos) << p->output();
			EXPECT_EQ(clipboard("clipboard"), name);
		}
	}
}

std::vector<std::string> neededLibraries(const std::string &file)
{
	std::vector<std::string> needed;
	CChild c;
	c.start({"readelf", "-d", file}, {}, false);
	c.finish();
	std::istringstream lines(c.output());
	std::string line;
	while (std::getline(lines, line))
	{
		const size_t open = line.find("(NEEDED)") != std::string::npos ? line.find('[') : std::string::npos;
		if (open != std::string::npos && line.find(']', open) != std::string::npos)
			needed.push_back(line.substr(open + 1, line.find(']', open) - open - 1));
	}
	return needed;
}

// X11 and its extensions (libX11, libXext, libXft, ...), xcb, FLTK, fonts.
bool isWindowing(const std::string &lib)
{
	return (lib.compare(0, 4, "libX") == 0 && lib.size() > 4 && std::isupper(static_cast<unsigned char>(lib[4]))) ||
	       lib.compare(0, 6, "libxcb") == 0 || lib.compare(0, 7, "libfltk") == 0 ||
	       lib.compare(0, 13, "libfontconfig") == 0;
}

// A relay to the private server that closes the first connection once it has
// read its set-up, as SSH's X11 forwarding does with a set-up that lacks its
// authorisation, and passes the later ones through.
class CRejectingRelay
{
public:
	~CRejectingRelay()
	{
		if (_Thread.joinable())
		{
			const char stop = 0;
			if (write(_Stop[1], &stop, 1) != 1)
				std::abort();
			_Thread.join();
		}
		for (int fd : {_Listen, _Stop[0], _Stop[1]})
			if (fd >= 0)
				close(fd);
	}

	// Listens as a display of its own, relaying to display target.
	bool start(int target)
	{
		_Target = target;
		Number = listenOnFreeDisplay(_Listen, 20000 + getpid() % 20000);
		if (Number < 0 || pipe(_Stop) != 0)
			return false;
		_Thread = std::thread([this] { run(); });
		return true;
	}

	int Number = -1;
	std::atomic<int> Closed{0};

private:
	void run()
	{
		std::vector<std::pair<int, int>> links; // client, server
		for (;;)
		{
			std::vector<pollfd> fds = {{_Stop[0], POLLIN, 0}, {_Listen, POLLIN, 0}};
			for (const auto &l : links)
			{
				fds.push_back({l.first, POLLIN, 0});
				fds.push_back({l.second, POLLIN, 0});
			}
			if (poll(fds.data(), fds.size(), -1) < 0)
				continue;
			if (fds[0].revents != 0)
				break;
			if ((fds[1].revents & POLLIN) != 0)
				accepted(links);
			for (size_t i = fds.size() - 2; i >= 2; i -= 2)
			{
				const auto &l = links[(i - 2) / 2];
				if ((fds[i].revents == 0 || pass(l.first, l.second)) && (fds[i + 1].revents == 0 || pass(l.second, l.first)))
					continue;
				close(l.first);
				close(l.second);
				links.erase(links.begin() + static_cast<std::ptrdiff_t>((i - 2) / 2));
			}
		}
		for (const auto &l : links)
		{
			close(l.first);
			close(l.second);
		}
	}

	void accepted(std::vector<std::pair<int, int>> &links)
	{
		const int client = accept4(_Listen, nullptr, nullptr, SOCK_CLOEXEC);
		if (client < 0)
			return;
		if (Closed == 0)
		{
			char setUp[12];
			pollfd p = {client, POLLIN, 0};
			if (poll(&p, 1, WaitMs) > 0 && read(client, setUp, sizeof(setUp)) > 0)
				++Closed;
			close(client);
			return;
		}
		sockaddr_un a;
		const socklen_t length = abstractDisplayAddress(_Target, a);
		const int server = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
		if (server >= 0 && connect(server, reinterpret_cast<const sockaddr *>(&a), length) == 0)
		{
			links.push_back({client, server});
			return;
		}
		close(client);
		if (server >= 0)
			close(server);
	}

	// False once either side has gone.
	static bool pass(int from, int to)
	{
		char buf[65536];
		const ssize_t n = read(from, buf, sizeof(buf));
		for (ssize_t done = 0; n > 0 && done < n;)
		{
			const ssize_t w = write(to, buf + done, static_cast<size_t>(n - done));
			if (w <= 0)
				return false;
			done += w;
		}
		return n > 0;
	}

	int _Target = -1;
	int _Listen = -1;
	int _Stop[2] = {-1, -1};
	std::thread _Thread;
};

TEST_F(ReportWindow, AServerThatClosesTheProbeStillShowsTheWindow)
{
	CRejectingRelay relay;
	ASSERT_TRUE(relay.start(std::stoi(Display.substr(1))));
	auto p = probe({}, REPORT_PROBE, false, ":" + std::to_string(relay.Number));
	key(window(MainWindow), "Escape");
	ASSERT_TRUE(endedWell(*p));
	EXPECT_NE(p->output().find("result=1"), std::string::npos) << p->output();
	EXPECT_EQ(relay.Closed, 1);
}

// Servers that accept connections and never answer them, one for each way a
// display is reached: the abstract UNIX socket and the TCP port of display
// Number, and the UNIX socket path of display PathNumber.
class CSilentServers
{
public:
	~CSilentServers()
	{
		for (int fd : _Fds)
			close(fd);
		if (!_Path.empty())
			unlink(_Path.c_str());
	}

	bool open()
	{
		int local = -1;
		const int from = 20000 + getpid() % 20000;
		for (int n = from; Number < 0 && n < from + 200; ++n)
		{
			n = listenOnFreeDisplay(local, n);
			if (n < 0)
				return false;
			const int tcp = listenTcp(n);
			if (tcp >= 0)
			{
				Number = n;
				_Fds = {local, tcp};
			}
			else
			{
				close(local);
			}
		}
		if (Number < 0)
			return false;
		// The path alone: a number whose abstract name is free.
		const int n = listenOnFreeDisplay(local, Number + 1);
		if (n < 0)
			return true;
		close(local);
		sockaddr_un a = {};
		a.sun_family = AF_UNIX;
		const std::string name = displaySocketPath(n);
		std::memcpy(a.sun_path, name.data(), name.size());
		const int path = listening(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0),
		                           reinterpret_cast<const sockaddr *>(&a), static_cast<socklen_t>(sizeof(a)));
		if (path >= 0) // the folder may not be writable: then no path case
		{
			PathNumber = n;
			_Path = name;
			_Fds.push_back(path);
		}
		return true;
	}

	int Number = -1;
	int PathNumber = -1;

private:
	static int listenTcp(int n)
	{
		sockaddr_in a = {};
		a.sin_family = AF_INET;
		a.sin_port = htons(static_cast<uint16_t>(6000 + n));
		a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		return listening(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0), reinterpret_cast<const sockaddr *>(&a),
		                 static_cast<socklen_t>(sizeof(a)));
	}

	std::vector<int> _Fds;
	std::string _Path;
};

TEST(ReportWindowModule, ADisplayThatNeverAnswersIsNoDisplay)
{
	CSilentServers servers;
	ASSERT_TRUE(servers.open());
	const std::string n = std::to_string(servers.Number);
	std::vector<std::string> displays = {":" + n, ":" + n + ".0", "unix:" + n, "localhost:" + n, "127.0.0.1:" + n};
	if (servers.PathNumber >= 0)
		displays.push_back(":" + std::to_string(servers.PathNumber));
	else
		std::printf("no socket path could be made in /tmp/.X11-unix: that form is not tried\n");

	// A report, a copy, and a fault report once the module was loaded.
	const struct
	{
		std::vector<std::string> Args;
		std::string Expected;
	} calls[] = {
		{{}, "result=3"},
		{{"action=copy", "text=not copied"}, "copied=0"},
		{{"prepare=1", "fault=1"}, "result=3"},
	};
	// All at once: each waits for its own answer.
	struct CRun
	{
		std::string Display;
		std::string Expected;
		std::unique_ptr<CChild> Child;
	};
	std::vector<CRun> runs;
	for (const std::string &display : displays)
	{
		for (const auto &call : calls)
		{
			std::vector<std::string> argv = call.Args;
			argv.insert(argv.begin(), REPORT_PROBE);
			CRun r{display, call.Expected, std::make_unique<CChild>()};
			ASSERT_TRUE(r.Child->start(argv, {{"DISPLAY", display}}, false));
			runs.push_back(std::move(r));
		}
	}
	// Far above the bound, for all together; a probe still waiting then
	// waits for ever.
	const auto deadline = Clock::now() + std::chrono::seconds(10);
	const auto left = [&deadline] {
		return std::max(100, static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
		                         deadline - Clock::now()).count()));
	};
	for (CRun &r : runs)
	{
		SCOPED_TRACE("DISPLAY=" + r.Display);
		EXPECT_TRUE(endedWell(*r.Child, left()));
		EXPECT_NE(r.Child->output().find(r.Expected), std::string::npos) << r.Child->output();
	}
}

TEST(ReportWindowModule, AFaultWithADisplayThatNeverAnswersEndsByItsSignal)
{
	CSilentServers servers;
	ASSERT_TRUE(servers.open());
	CChild c;
	ASSERT_TRUE(c.start({REPORT_PROBE, "action=segfault"}, {{"DISPLAY", ":" + std::to_string(servers.Number)}}, false));
	// The report waits a second for the server, then has no window and no
	// terminal: it ends, well before the watchdog would end it.
	ASSERT_TRUE(c.finish(10000)) << c.output();
	EXPECT_FALSE(c.exited()) << c.output();
	EXPECT_EQ(c.signal(), SIGSEGV) << c.output();
	EXPECT_NE(c.output().find("Access Violation exception generated at "), std::string::npos) << c.output();
	EXPECT_EQ(c.output().find("did not finish in time"), std::string::npos) << c.output();
}

TEST(ReportWindowModule, OnlyTheModuleLinksTheWindowLibraries)
{
	bool moduleLinksFltk = false;
	for (const std::string &lib : neededLibraries(REPORT_MODULE))
		moduleLinksFltk = moduleLinksFltk || lib.find("libfltk") == 0;
	EXPECT_TRUE(moduleLinksFltk) << "readelf did not show the module's own libraries";
#ifdef BRINDLE_EXE
	const std::vector<std::string> needed = neededLibraries(BRINDLE_EXE);
	EXPECT_FALSE(needed.empty());
	for (const std::string &lib : needed)
		EXPECT_FALSE(isWindowing(lib)) << "brindle needs " << lib;
#endif
	for (const std::string &lib : neededLibraries(REPORT_PROBE))
		EXPECT_FALSE(isWindowing(lib)) << "a program of the libraries needs " << lib;
}

} // namespace
