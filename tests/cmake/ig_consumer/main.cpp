// Prints the instance count and the findings of the group file named first,
// then writes its JSON form to the file named second, or to standard output.
#include <iostream>

#include "ig/host.h"

int main(int argc, char **argv)
{
	KVIG::quietDiagnostics();
	const KVIG::CHostGroup group = KVIG::loadGroupFile(argc > 1 ? argv[1] : "-");
	if (!group.ok())
	{
		std::cerr << group.Name << ": " << group.Error.Text << "\n";
		return 65;
	}
	std::cout << "instances " << group.Group->getInstanceCount() << "\n";
	for (const KVIG::CFinding &f : KVIG::checkHostGroup(group))
		std::cout << KVIG::findingText(f) << "\n";
	std::string reason;
	if (KVIG::saveGroupJson(group, argc > 2 ? argv[2] : "-", reason))
		return 0;
	std::cerr << "cannot write the JSON: " << reason << "\n";
	return 73;
}
