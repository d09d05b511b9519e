// Point lights placed in an instance group: parameters, the attenuation and
// spot values derived from them, their stored form, and the list of scene
// models each light lights; and the group's set of named lights.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <string>
#include <vector>

#include "misc/block_memory.h"
#include "misc/rgba.h"
#include "misc/stream.h"
#include "misc/vector.h"

namespace KV3D {

// The scene models a light lights. On resetLighting a model takes its
// entries out of the lists of every light that lists it.
class CTransform;
typedef std::list<CTransform *, KVMISC::CBlockPoolAllocator<CTransform *>> TLightedModelList;

// The process-wide pool that every light's model list draws its entries from.
KVMISC::CNodeBlockPool &lightedModelPool();

class CPointLight
{
public:
	CPointLight();
	// Copying takes the parameters and derived values, never the lit models:
	// each listed model holds a position in this light's own list. A copy
	// starts with an empty list; an assigned light keeps its own.
	CPointLight(const CPointLight &other);
	CPointLight &operator=(const CPointLight &other);
	virtual ~CPointLight();

	void serialize(KVMISC::IStream &f);

	// Derive the attenuation coefficients and spot values from the
	// parameters.
	void computeAttenuation();
	void computeSpot();

	// Enters model in the list; the position lets the model leave again.
	TLightedModelList::iterator addLightedModel(CTransform *model);
	void removeLightedModel(TLightedModelList::iterator position);
	// Makes every listed model drop this light.
	void resetLightedModels();

	int32_t _Type;
	KVMISC::CVector _Position;
	KVMISC::CRGBA _AmbientColor;
	KVMISC::CRGBA _DiffuseColor;
	KVMISC::CRGBA _SpecularColor;
	float _AttenuationBegin;
	float _AttenuationEnd;
	float _AttenuationRangeInverse;
	float _ConstantAttenuation;
	float _LinearAttenuation;
	float _QuadraticAttenuation;
	KVMISC::CVector _SpotDirection;
	float _SpotAngleBegin;
	float _SpotAngleEnd;
	float _SpotCosEnd;
	float _SpotCosRangeInverse;
	float _SpotExponent;
	TLightedModelList _LightedModels;

	// Equal stored fields (the derived values follow from them).
	bool sameRecord(const CPointLight &other) const;

	static const float DefaultSpotAngleBegin;
	static const float DefaultSpotAngleEnd;

private:
	// Every member but _LightedModels.
	void copyParameters(const CPointLight &other);
};

class CNamedPointLight : public CPointLight
{
public:
	CNamedPointLight();

	void serialize(KVMISC::IStream &f);
	bool sameRecord(const CNamedPointLight &other) const;

	std::string _Name;
	KVMISC::CRGBA _InitialAmbient;
	KVMISC::CRGBA _InitialDiffuse;
	KVMISC::CRGBA _InitialSpecular;
};

// One entry of the light set's name table: two values stored as they are.
struct CLightNameEntry
{
	uint32_t First = 0;
	uint32_t Second = 0;

	void serialize(KVMISC::IStream &f);
	bool operator==(const CLightNameEntry &o) const { return First == o.First && Second == o.Second; }
};

class CPointLightSet
{
public:
	void clear();
	void serialize(KVMISC::IStream &f);
	bool sameRecord(const CPointLightSet &other) const;

	std::vector<CNamedPointLight> _Lights;
	std::map<std::string, CLightNameEntry> _NameTable;
};

} // namespace KV3D

namespace KVMISC {
// The fewest bytes stored named lights and name-table values take: bound
// stored counts.
template <>
struct CMinStoredSize<KV3D::CNamedPointLight>
{
	static const uint32_t Bytes = 50;
};
template <>
struct CMinStoredSize<KV3D::CLightNameEntry>
{
	static const uint32_t Bytes = 8;
};
} // namespace KVMISC
