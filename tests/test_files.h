// File helpers for tests.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

namespace KVTEST {

// The whole content of a file; empty when it cannot be read.
inline std::string readFile(const std::string &name)
{
	std::ifstream f(name, std::ios::binary);
	std::stringstream s;
	s << f.rdbuf();
	return s.str();
}

} // namespace KVTEST
