// The format library for host programs: loads that keep the stored form,
// checks, the JSON form, saves, and quiet diagnostics.
#include "ig/host.h"

#include <mutex>
#include <stdexcept>
#include <utility>

#include "ig/json_read.h"
#include "ig/json_write.h"
#include "ig/text.h"
#include "misc/debug.h"

namespace KVIG {

namespace {

CHostError errorOf(const CLoadNote &note)
{
	CHostError e;
	e.Code = note.Code;
	e.Offset = note.Offset;
	e.Path = note.Path;
	e.Message = note.Message;
	e.Text = loadErrorText(note);
	return e;
}

// The version a save writes, or false with the reason.
bool saveVersion(const CHostGroup &group, int version, uint32_t &out, std::string &reason)
{
	if (!group.ok())
	{
		reason = "no group to save: " + group.Error.Text;
		return false;
	}
	if (version == KeepVersion)
	{
		out = group.Version;
		return true;
	}
	if (version < 0 || version > static_cast<int>(KV3D::CInstanceGroup::CurrentVersion))
	{
		reason = "version must be 0 to " + std::to_string(KV3D::CInstanceGroup::CurrentVersion) + ", not " +
		         std::to_string(version);
		return false;
	}
	out = static_cast<uint32_t>(version);
	return true;
}

const KV3D::CInstanceGroup &loadedGroup(const CHostGroup &group)
{
	if (!group.ok())
		throw std::invalid_argument("no group: " + group.Error.Text);
	return *group.Group;
}

} // namespace

CHostGroup loadGroupData(const std::vector<uint8_t> &bytes, const std::string &name)
{
	CHostGroup out;
	out.Name = name;
	CLoadResult r = loadGroupBytes(bytes, name, ELoadMode::Fast);
	if (!r.ok())
	{
		out.Error = errorOf(r.Error);
		return out;
	}
	out.Version = static_cast<uint32_t>(r.Version);
	out.Group = std::move(r.Group);
	// Most files are what the records write; only the others are read a
	// second time to note what they store beyond the records.
	if (!writesBack(*out.Group, out.Version, bytes))
	{
		std::unique_ptr<KV3D::CInstanceGroup> noted(new KV3D::CInstanceGroup());
		if (readStoredForm(bytes, name, *noted, out.Form))
			out.Group = std::move(noted);
		else
			out.Form = CStoredForm();
	}
	return out;
}

CHostGroup loadGroupFile(const std::string &path)
{
	std::vector<uint8_t> bytes;
	std::string reason;
	if (!readWholeFile(path, bytes, reason))
	{
		CHostGroup out;
		out.Name = path;
		out.Error = errorOf({"IG001", -1, "", "cannot read the file: " + reason});
		return out;
	}
	return loadGroupData(bytes, path);
}

CHostGroup loadGroupJson(const char *text, size_t size, const std::string &name)
{
	CHostGroup out;
	out.Name = name;
	std::string error;
	out.Group = readGroupJson(text, size, out.Version, &out.Form, error);
	if (!out.ok())
	{
		out.Form = CStoredForm();
		out.Error.Message = error;
		out.Error.Text = error;
	}
	return out;
}

CHostGroup loadGroupJson(const std::string &text, const std::string &name)
{
	return loadGroupJson(text.data(), text.size(), name);
}

std::vector<CFinding> checkHostGroup(const CHostGroup &group, const CCheckSettings &settings)
{
	if (!group.ok())
	{
		// A group that did not load was not checked: its error stands, as a
		// load error does in check, whatever the settings.
		const CHostError &e = group.Error;
		return {{group.Name, e.Offset, e.Path, e.Code, ESeverity::Error, e.Code.empty() ? e.Text : e.Message, 1}};
	}
	std::vector<uint8_t> bytes;
	std::string reason;
	if (groupBytes(group, bytes, reason))
		return checkBytes(bytes, group.Name, settings);
	// A group built in memory may list a portal that is not its own, which
	// no file can store: its checks without offsets, one line each.
	std::vector<CFinding> kept;
	for (CFinding &f : checkGroup(*group.Group))
	{
		f.File = group.Name;
		if (applySettings(settings, f))
			kept.push_back(std::move(f));
	}
	return kept;
}

std::vector<CFinding> checkHostFile(const std::string &path, const CCheckSettings &settings)
{
	return checkFile(path, settings);
}

std::vector<CFinding> checkHostData(const std::vector<uint8_t> &bytes, const std::string &name,
                                    const CCheckSettings &settings)
{
	return checkBytes(bytes, name, settings);
}

bool writeGroupJsonText(const CHostGroup &group, const TTextWriter &writer)
{
	return writeGroupJson(loadedGroup(group), group.Version, &group.Form, writer);
}

std::string groupJsonText(const CHostGroup &group)
{
	std::string text;
	writeGroupJsonText(group, [&text](const char *data, size_t size) {
		text.append(data, size);
		return true;
	});
	return text;
}

bool saveGroupJson(const CHostGroup &group, const std::string &path, std::string &reason)
{
	if (!group.ok())
	{
		reason = "no group to save: " + group.Error.Text;
		return false;
	}
	try
	{
		return writeOutput(path, [&group](const TTextWriter &write) { return writeGroupJsonText(group, write); },
		                   reason);
	}
	catch (const KVMISC::Exception &e)
	{
		reason = e.what();
		return false;
	}
}

bool groupBytes(const CHostGroup &group, std::vector<uint8_t> &out, std::string &reason, int version)
{
	uint32_t v = 0;
	if (!saveVersion(group, version, v, reason))
		return false;
	try
	{
		out = group.Form.empty() ? libraryBytes(*group.Group, v) : storedFormBytes(*group.Group, v, group.Form);
		return true;
	}
	catch (const KVMISC::Exception &e)
	{
		reason = e.what();
		return false;
	}
}

bool saveGroupFile(const CHostGroup &group, const std::string &path, std::string &reason, int version)
{
	std::vector<uint8_t> bytes;
	if (!groupBytes(group, bytes, reason, version))
		return false;
	return writeOutput(
		path,
		[&bytes](const TTextWriter &write) { return write(reinterpret_cast<const char *>(bytes.data()), bytes.size()); },
		reason);
}

bool quietDiagnostics()
{
	static std::once_flag once;
	static bool fresh = false;
	std::call_once(once, [] {
		fresh = !KVMISC::debugIsSetUp();
		// Without a log file. The library's console, log file and report
		// displayers take lines through the logs' filters: an empty negative
		// filter, which every line contains, keeps every line from them.
		KVMISC::setupDebug(nullptr, false);
		for (KVMISC::CLog *log :
		     {KVMISC::ErrorLog, KVMISC::WarningLog, KVMISC::InfoLog, KVMISC::DebugLog, KVMISC::AssertLog})
		{
			if (log != nullptr)
				log->addNegativeFilter("");
		}
	});
	return fresh;
}

} // namespace KVIG
