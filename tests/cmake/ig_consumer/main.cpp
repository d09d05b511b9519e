// Prints the instance count and the findings of the group file named first,
// then writes its JSON form to the file named second, or to standard output.
#include <iostream>

#include "ig/host.h"

int main(int argc, char **argv)
{
	KVIG::quietDiagnostics();
	if (argc < 2 || argc > 3)
	{
		std::cerr << "usage: ig_consumer GROUP.ig [OUT.json]\n";
		return 64;
	}
	const KVIG::CHostGroup group = KVIG::loadGroupFile(argv[1]);
	if (!group.ok())
	{
		std::cerr << argv[1] << ": " << group.Error.Text << "\n";
		return 65;
	}
	std::cout << "instances " << group.Group->getInstanceCount() << "\n";
	for (const KVIG::CFinding &f : KVIG::checkHostGroup(group))
		std::cout << KVIG::findingText(f) << "\n";
	std::string reason;
	if (!KVIG::saveGroupJson(group, argc == 3 ? argv[2] : "-", reason))
	{
		std::cerr << "cannot write the JSON: " << reason << "\n";
		return 73;
	}
	return 0;
}
