/*
 * Defines the shared constant tracks, each copying its value at construction;
 * CTransform::defaultTrack lends out the first five.
 */
#include "3d/track_default.h"

#include <cmath>

namespace KV3D {

using KVMISC::CVector;

CTrackDefaultVector DefaultPosTrack(KVMISC::NullVector);
CTrackDefaultVector DefaultRotEulerTrack(KVMISC::NullVector);
CTrackDefaultQuat DefaultRotQuatTrack(KVMISC::IdentityQuat);
// Scale rests at 1 because it multiplies: 0 would collapse the model.
CTrackDefaultVector DefaultScaleTrack(CVector(1, 1, 1));
CTrackDefaultVector DefaultPivotTrack(KVMISC::NullVector);
CTrackDefaultFloat DefaultHalfPiFloatTrack(static_cast<float>(M_PI * 0.5));
CTrackDefaultVector DefaultNullVectorTrack(KVMISC::NullVector);
CTrackDefaultFloat DefaultZeroFloatTrack(0.f);

} // namespace KV3D
