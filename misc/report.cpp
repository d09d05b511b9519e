#include "misc/report.h"

#include <cstdlib>

#include "misc/os.h"

namespace KVMISC {

TReportEmailHook ReportEmailHook = nullptr;

namespace {

const char *const DefaultTitle = "Kivo report";
const char *const DefaultHeader = "This application stopped to display this report.";
const char *const MailSentence = " Send report will only email the contents of the box below. Please, send it to help us.";
const char *const IgnoreAgainText = "Don't display this report again";
const int EscapeKey = 27;
const int EndOfTransmission = 4; // Ctrl-D

std::string promptText(bool debugOn, bool ignoreOn, bool quitOn, bool offerBox, bool boxState, bool sendOn)
{
	std::string p;
	if (debugOn)
		p += "[D]ebug  ";
	if (ignoreOn)
		p += "[I]gnore  ";
	if (quitOn)
		p += "[Q]uit  ";
	if (sendOn)
		p += "[S]end report  ";
	if (offerBox)
	{
		p += "[T] ";
		p += boxState ? "[x] " : "[ ] ";
		p += IgnoreAgainText;
		p += "  ";
	}
	p += "(Enter or Escape: Ignore) ? ";
	return p;
}

} // namespace

std::string reportLineEnds(const std::string &body)
{
	std::string out;
	out.reserve(body.size() + body.size() / 16);
	for (size_t i = 0; i < body.size(); ++i)
	{
		if (body[i] == '\n' && i > 0 && body[i - 1] != '\r')
			out += '\r';
		out += body[i];
	}
	return out;
}

bool copyToClipboard(const std::string &)
{
	// The clipboard is reached only through the window module, which this
	// console form does not load.
	return false;
}

TReportResult showReport(const std::string &title, const std::string &header, const std::string &subject,
                         const std::string &body, bool offerIgnoreAgain, int debugMode, bool ignoreEnabled,
                         int quitMode, bool offerSendReport, bool &ignoreAgain)
{
	OS::CTerminal tty;
	if (!tty.open())
		return ReportNoWindow;

	const std::string mailSubject = subject;
	const std::string mailBody = reportLineEnds(body);
	bool sendOn = offerSendReport && ReportEmailHook != nullptr;
	const bool debugOn = debugMode != 0;
	const bool quitOn = quitMode != 0;
	bool boxState = ignoreAgain;

	std::string text = "\n";
	text += title.empty() ? DefaultTitle : title;
	text += "\n";
	text += header.empty() ? DefaultHeader : header;
	if (sendOn)
		text += MailSentence;
	text += "\n\n";
	text += body;
	if (body.empty() || body.back() != '\n')
		text += "\n";
	text += "\n";
	tty.write(text);

	TReportResult result = ReportIgnore;
	bool done = false;
	while (!done)
	{
		tty.write(promptText(debugOn, ignoreEnabled, quitOn, offerIgnoreAgain, boxState, sendOn));
		for (;;)
		{
			const int key = tty.readKey();
			if (key < 0 || key == EndOfTransmission || key == EscapeKey || key == '\n' || key == '\r' || (ignoreEnabled && (key == 'i' || key == 'I')))
			{
				// End of input answers as Escape does: the program goes on.
				tty.write("Ignore\n");
				result = ReportIgnore;
				done = true;
				break;
			}
			if (debugOn && (key == 'd' || key == 'D'))
			{
				tty.write("Debug\n");
				result = ReportDebug;
				done = true;
				if (debugMode == 1)
					OS::breakpoint();
				break;
			}
			if (quitOn && (key == 'q' || key == 'Q'))
			{
				tty.write("Quit\n");
				result = ReportQuit;
				done = true;
				if (quitMode == 1)
				{
					tty.close();
					std::exit(0);
				}
				break;
			}
			if (offerIgnoreAgain && (key == 't' || key == 'T'))
			{
				boxState = !boxState;
				tty.write("\n");
				break; // show the prompt again with the new state
			}
			if (sendOn && (key == 's' || key == 'S'))
			{
				if (ReportEmailHook("", "", "", mailSubject, mailBody, 0))
				{
					tty.write("\nThe email was successfully sent\n");
					sendOn = false; // sent once: the answer is no longer offered
				}
				else
				{
					tty.write("\nFailed to send the email\n");
				}
				break;
			}
		}
	}

	ignoreAgain = boxState;
	return result;
}

} // namespace KVMISC
