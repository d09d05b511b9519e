// Reads the readable text form of an instance group into a CInstanceGroup,
// for igmake and the tests of the sample files.
//
// The text form: one record per line; a line is a keyword and its values,
// separated by blanks. "#" outside quotes starts a comment that runs to the
// end of the line; blank lines are ignored. A value that holds blanks, "#" or
// nothing at all is written in double quotes, with \" and \\ inside. Numbers:
// floats in C notation (finite only); integers in decimal or with a 0x
// prefix; booleans "true", "false", "1" or "0".
//
// Group lines, allowed anywhere (they do not end the current record):
//   group_flag B                  default true
//   group_position X Y Z          default 0 0 0
//   grid_factors F0 F1            surface lighting factors, default 1 1
//   light_name KEY FIRST SECOND   one entry of the light name table
//
// Record lines open a record; the field lines after it belong to it:
//   instance SHAPE                one instance, in file order
//     name S                      default ""
//     flag B                      default false
//     pos X Y Z                   default 0 0 0
//     rot X Y Z W                 default 0 0 0 1, stored as given
//     scale X Y Z                 default 0 0 0
//     parent N                    int32, default 0
//     clusters N...               uint32 values, appended
//     light_flags B0 B1 B2        flags 0, 1, 2, default false
//     light_values V0 V1 V2 V3    0 to 255, default 0 0 0 255
//   cluster [NAME]
//     plane A B C D               appended
//     box X1 Y1 Z1 X2 Y2 Z2       default all 0
//     flags B0 B1                 default false false
//     portals NAME...             portals by name, appended to the links
//     portal_indices N...         portals by position (from 0), appended
//   portal [NAME]
//     point X Y Z                 appended to the polygon
//   light [NAME]                  one named point light
//     type N                      int32, default 0
//     pos X Y Z                   default 0 0 0
//     ambient R G B A             default 0 0 0 255
//     diffuse R G B A             default 255 255 255 255
//     specular R G B A            default 255 255 255 255
//     attenuation BEGIN END       default 10 30
//     spot_direction X Y Z        default 0 1 0
//     spot_angles BEGIN END       radians, default pi/4 pi/2
//     initial_ambient R G B A     default 0 0 0 255
//     initial_diffuse R G B A     default 255 255 255 255
//     initial_specular R G B A    default 255 255 255 255
//   gridset KEY                   a named set of surface lighting grids
//   grid                          a new grid of the current grid set
//     origin X Y                  default 0 0
//     size WIDTH HEIGHT           default 0 0
//     cell V0 V1 V2 [V3]          appended; V3 defaults to 255
//     cells COUNT V0 V1 V2 [V3]   COUNT equal cells, appended
//
// A field given twice in one record, a repeated grid set key or light name
// key, a portal name that names no portal or several, and more than 16777216
// surface cells in all are errors. Values are stored as given: cluster
// indices of instances, cell counts against the grid size and parents are not
// checked against anything.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>

#include "3d/instance_group.h"

namespace IGMAKE {

// A fault in the text form, with the number (from 1) of the offending line.
class EParseError : public std::runtime_error
{
public:
	EParseError(size_t line, const std::string &message);

	size_t line() const { return _Line; }
	// The message without the line number.
	const std::string &message() const { return _Message; }

private:
	size_t _Line;
	std::string _Message;
};

// Fills group, which must be freshly constructed, from the text form. Links
// between clusters and portals are made as a reader makes them, and the
// working copies and derived light values are set. Raises EParseError, and
// std::invalid_argument when group already holds records.
void parseInstanceGroupText(const std::string &text, KV3D::CInstanceGroup &group);

} // namespace IGMAKE
