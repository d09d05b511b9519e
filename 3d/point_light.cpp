/*
 * Holds the parameters of a light, derives its fall-off and cone coefficients from them, and lists
 * the models it lights. Only the parameters are stored and compared; the coefficients are computed
 * on construction and after a read, and copied along with the parameters. The model list stays
 * with its light and is not copied, and a light being destroyed first has its listed models reset
 * their lighting. A named light adds a name and a second set of colours.
 */
#include "3d/point_light.h"

#include <cmath>

#include "3d/transform.h"
#include "misc/report_forms.h"

namespace KV3D {

using KVMISC::CRGBA;
using KVMISC::CVector;

const float CPointLight::DefaultSpotAngleBegin = static_cast<float>(M_PI * 0.25);
const float CPointLight::DefaultSpotAngleEnd = static_cast<float>(M_PI * 0.5);

KVMISC::CNodeBlockPool &lightedModelPool()
{
	// One pool serves the lists of all lights. Each light constructor calls this function, so the
	// pool is complete before a static light is and is destroyed after it.
	static KVMISC::CNodeBlockPool pool(1024);
	return pool;
}

namespace {
// Builds the pool at start-up, before any light can need it.
KVMISC::CNodeBlockPool &StartupPool = lightedModelPool();
} // namespace

CPointLight::CPointLight()
	: _Type(0), _Position(0, 0, 0), _AmbientColor(0, 0, 0, 255), _DiffuseColor(255, 255, 255, 255),
	  _SpecularColor(255, 255, 255, 255), _AttenuationBegin(10.0f), _AttenuationEnd(30.0f),
	  _AttenuationRangeInverse(0), _ConstantAttenuation(1), _LinearAttenuation(0), _QuadraticAttenuation(0),
	  _SpotDirection(0, 1, 0), _SpotAngleBegin(DefaultSpotAngleBegin), _SpotAngleEnd(DefaultSpotAngleEnd),
	  _SpotCosEnd(0), _SpotCosRangeInverse(0), _SpotExponent(0),
	  _LightedModels(KVMISC::CBlockPoolAllocator<CTransform *>(&lightedModelPool()))
{
	// These calls replace the zeros set above: with the distances 10 and 30 the range inverse
	// becomes 1 / 20 = 0.05.
	computeAttenuation();
	computeSpot();
}

CPointLight::CPointLight(const CPointLight &other)
	: _LightedModels(KVMISC::CBlockPoolAllocator<CTransform *>(&lightedModelPool()))
{
	copyParameters(other);
}

CPointLight &CPointLight::operator=(const CPointLight &other)
{
	copyParameters(other);
	return *this;
}

// Leaves _LightedModels alone: a new copy lights nothing, and an assigned light keeps its own
// models. The copy constructor sets the parameters only through this method, so a plain number
// left out here would be uninitialized in a copy.
void CPointLight::copyParameters(const CPointLight &o)
{
	_Type = o._Type;
	_Position = o._Position;
	_AmbientColor = o._AmbientColor;
	_DiffuseColor = o._DiffuseColor;
	_SpecularColor = o._SpecularColor;
	_AttenuationBegin = o._AttenuationBegin;
	_AttenuationEnd = o._AttenuationEnd;
	_AttenuationRangeInverse = o._AttenuationRangeInverse;
	_ConstantAttenuation = o._ConstantAttenuation;
	_LinearAttenuation = o._LinearAttenuation;
	_QuadraticAttenuation = o._QuadraticAttenuation;
	_SpotDirection = o._SpotDirection;
	_SpotAngleBegin = o._SpotAngleBegin;
	_SpotAngleEnd = o._SpotAngleEnd;
	_SpotCosEnd = o._SpotCosEnd;
	_SpotCosRangeInverse = o._SpotCosRangeInverse;
	_SpotExponent = o._SpotExponent;
}

CPointLight::~CPointLight()
{
	resetLightedModels();
}

void CPointLight::serialize(KVMISC::IStream &f)
{
	const uint32_t version = f.serializeVersion(1, "point light");
	if (version >= 1)
	{
		f.serializeValue(_Type, "type");
		f.serializeValue(_SpotDirection, "spotDirection");
		f.serializeValue(_SpotAngleBegin, "spotAngles[0]");
		f.serializeValue(_SpotAngleEnd, "spotAngles[1]");
	}
	else if (f.isInput())
	{
		// Version 0 has no type or cone. The constructor's defaults are set again because the
		// object may hold values from earlier use.
		_Type = 0;
		_SpotDirection = CVector(0, 1, 0);
		_SpotAngleBegin = DefaultSpotAngleBegin;
		_SpotAngleEnd = DefaultSpotAngleEnd;
	}
	f.serializeValue(_Position, "position");
	f.serializeValue(_AmbientColor, "ambient");
	f.serializeValue(_DiffuseColor, "diffuse");
	f.serializeValue(_SpecularColor, "specular");
	f.serializeValue(_AttenuationBegin, "attenuation[0]");
	f.serializeValue(_AttenuationEnd, "attenuation[1]");
	if (f.isInput())
	{
		// The coefficients are not in the record, so they are derived once all the distances and
		// angles have been read.
		computeAttenuation();
		computeSpot();
	}
}

void CPointLight::computeAttenuation()
{
	const float begin = _AttenuationBegin;
	const float end = _AttenuationEnd;
	// Two zero distances mean no fall-off: the intensity is 1 everywhere, and the divisions by
	// begin are avoided.
	if (begin == 0 && end == 0)
	{
		_ConstantAttenuation = 1;
		_LinearAttenuation = 0;
		_QuadraticAttenuation = 0;
		return;
	}

	// Intensity 1 / (c + l·d + q·d²) is 0.9 at the begin distance and 0.1
	// at the end distance: mix the pure linear and quadratic fall-offs.
	const float c = 1;
	// Each fall-off alone gives 0.9 at begin, since 0.1 / 0.9 is 1/9 and 1 / (1 + 1/9) = 0.9.
	// Mixing them with weights that add up to 1 keeps that value.
	const float quadratic = static_cast<float>(0.1 / (0.9 * static_cast<double>(begin) * begin));
	const float linear = static_cast<float>(0.1 / (0.9 * static_cast<double>(begin)));
	const float le = linear * end;
	const float qe = quadratic * end * end;
	float denominator = 0.1f * le - 0.1f * qe;
	// le and qe agree when end equals begin. The small divisor then puts t far above 1, which
	// selects the single fall-offs below.
	if (denominator == 0)
		denominator = 0.0001f;
	// t is the linear share that brings the intensity to 0.1 at end. With begin 10, an end of 90
	// gives t = 0, purely quadratic, and an end of 810 gives t = 1, purely linear; only ends
	// between them need a mix.
	const float t = (0.9f - 0.1f * qe) / denominator;

	float l, q;
	if (t >= 0 && t <= 1)
	{
		l = linear * t;
		q = (1 - t) * quadratic;
	}
	else
	{
		// No mix reaches 0.1 at end, so the fall-off that comes closer is used. With 10 and 30, t
		// is -12; linear gives 0.75 at end and quadratic 0.5, so quadratic is kept.
		const float dl = std::fabs(1 / (le + 1) - 0.1f);
		const float dq = std::fabs(1 / (qe + 1) - 0.1f);
		if (dq <= dl)
		{
			l = 0;
			q = quadratic;
		}
		else
		{
			q = 0;
			l = linear;
		}
	}
	_ConstantAttenuation = c;
	_LinearAttenuation = l;
	_QuadraticAttenuation = q;
	_AttenuationRangeInverse = end - begin > 0 ? 1 / (end - begin) : 0;
}

void CPointLight::computeSpot()
{
	const double cb = std::cos(static_cast<double>(_SpotAngleBegin));
	const double ce = std::cos(static_cast<double>(_SpotAngleEnd));
	_SpotCosEnd = static_cast<float>(ce);
	// The cosine falls as the angle grows, so the difference is positive when begin is the smaller
	// angle. Equal angles would divide by zero and get a very steep edge instead.
	_SpotCosRangeInverse = cb - ce > 0 ? static_cast<float>(1 / (cb - ce)) : 1e10f;
	// Half intensity at the mean of the two cosines.
	const double mean = (cb + ce) * 0.5;
	double lambda = std::log(mean);
	// The logarithm is 0 when the mean cosine is 1, as with two zero angles, and would be divided
	// by below.
	if (lambda == 0)
		lambda = 0.0001;
	// Solves mean^exponent = 0.5. The default angles have cosines of about 0.707 and 0, a mean of
	// 0.354 and so an exponent of about 0.667.
	_SpotExponent = static_cast<float>(std::log(0.5) / lambda);
}

TLightedModelList::iterator CPointLight::addLightedModel(CTransform *model)
{
	// No search for duplicates: a model added twice has two entries. The returned position is what
	// removeLightedModel takes.
	return _LightedModels.insert(_LightedModels.end(), model);
}

void CPointLight::removeLightedModel(TLightedModelList::iterator position)
{
	_LightedModels.erase(position);
}

bool CPointLight::sameRecord(const CPointLight &o) const
{
	// The derived coefficients and the lighted models are left out, as they are not part of the
	// record.
	return _Type == o._Type && _Position == o._Position && _AmbientColor == o._AmbientColor &&
	       _DiffuseColor == o._DiffuseColor && _SpecularColor == o._SpecularColor &&
	       _AttenuationBegin == o._AttenuationBegin && _AttenuationEnd == o._AttenuationEnd &&
	       _SpotDirection == o._SpotDirection && _SpotAngleBegin == o._SpotAngleBegin &&
	       _SpotAngleEnd == o._SpotAngleEnd;
}

CNamedPointLight::CNamedPointLight()
	: _InitialAmbient(_AmbientColor), _InitialDiffuse(_DiffuseColor), _InitialSpecular(_SpecularColor)
{
}

void CNamedPointLight::serialize(KVMISC::IStream &f)
{
	// This version is separate from the one the base writes next, so either record can change
	// alone.
	f.serializeVersion(0, "named light");
	CPointLight::serialize(f);
	f.serializeValue(_Name, "name");
	f.serializeValue(_InitialAmbient, "initialAmbient");
	f.serializeValue(_InitialDiffuse, "initialDiffuse");
	f.serializeValue(_InitialSpecular, "initialSpecular");
}

bool CNamedPointLight::sameRecord(const CNamedPointLight &o) const
{
	return CPointLight::sameRecord(o) && _Name == o._Name && _InitialAmbient == o._InitialAmbient &&
	       _InitialDiffuse == o._InitialDiffuse && _InitialSpecular == o._InitialSpecular;
}

void CLightNameEntry::serialize(KVMISC::IStream &f)
{
	f.serializeValue(First, "first");
	f.serializeValue(Second, "second");
}

void CPointLightSet::clear()
{
	_Lights.clear();
	_NameTable.clear();
}

void CPointLightSet::serialize(KVMISC::IStream &f)
{
	f.serializeVersion(0, "point light set");
	f.serializeContainer(_Lights, "lights");
	f.serializeMap(_NameTable, "nameTable");
}

bool CPointLightSet::sameRecord(const CPointLightSet &o) const
{
	// Equal sizes are needed before the loop, which indexes both arrays; lights in another order
	// count as different.
	if (_Lights.size() != o._Lights.size() || !(_NameTable == o._NameTable))
		return false;
	for (size_t i = 0; i < _Lights.size(); ++i)
	{
		if (!_Lights[i].sameRecord(o._Lights[i]))
			return false;
	}
	return true;
}

void CPointLight::resetLightedModels()
{
	// Each pass starts again from the front and keeps no iterator, because resetLighting may
	// remove the model's entry from this list.
	while (!_LightedModels.empty())
	{
		CTransform *model = *_LightedModels.begin();
		model->resetLighting();
		// The check keeps the line number its reports have always carried.
		assertCheckAt(__FILE__, 368, _LightedModels.begin() == _LightedModels.end() || *_LightedModels.begin() != model,
		              "_LightedModels.begin() == _LightedModels.end() || *_LightedModels.begin() != model");
		// A model that did not leave is taken out here, or the light would
		// ask it again for ever.
		if (!_LightedModels.empty() && *_LightedModels.begin() == model)
			_LightedModels.erase(_LightedModels.begin());
	}
}

} // namespace KV3D
