// Objects that name their class and store themselves through a stream.
#pragma once

#include <string>

#include "misc/stream.h"

namespace KVMISC {

class IClassable
{
public:
	virtual std::string className() = 0;

protected:
	~IClassable() = default;
};

class IStreamable : public IClassable
{
public:
	virtual void serialize(IStream &f) = 0;

protected:
	~IStreamable() = default;
};

} // namespace KVMISC
