// The reader of the JSON form over a document held in memory, for the
// callers that read one record from its fields (the Python module's
// records): the document's text read by CJsonReader.
#pragma once

#include "ig/json_reader.h"

namespace KVIG {

struct CJsonText
{
	simdjson::padded_string Text;
};

// The walk reads from the document's members; finish() after it.
class CJsonInputStream : private CJsonText, public CJsonReader
{
public:
	explicit CJsonInputStream(const json &document);
};

} // namespace KVIG
