/*
 * Exercises point lights from three sides: the factors derived from distances and angles, the
 * stored record with its older version, and the list of lit models. Setting a source member leaves
 * the derived ones stale until computeAttenuation or computeSpot runs, so tests set, compute, then
 * compare. List entries come from one pool shared by the lights, and its count reveals a lost or
 * leaked entry. Models are declared before their lights, because a dying light still calls into
 * the models it lists.
 */
#include "3d/point_light.h"
#include "3d/transform.h"

#include <cmath>

#include <gtest/gtest.h>

#include "byte_builder.h"
#include "misc/mem_stream.h"
#include "scene_fixture.h"
#include "test_displayer.h"

using namespace KV3D;
using KVMISC::CMemStream;
using KVTEST::CBytes;

using KVTEST::light;

TEST(PointLight, DefaultsAndDerivedValues)
{
	CPointLight l;
	EXPECT_EQ(l._Type, 0);
	EXPECT_EQ(l._AmbientColor, KVMISC::CRGBA(0, 0, 0, 255));
	EXPECT_EQ(l._DiffuseColor, KVMISC::CRGBA(255, 255, 255, 255));
	EXPECT_EQ(l._SpotDirection, KVMISC::CVector(0, 1, 0));
	// The spot defaults are a quarter and a half of pi. With cosines 0.7071 and about 0 the range
	// inverse is 1 / 0.7071 = 1.4142, and the exponent 0.6667 equals ln 0.5 / ln 0.35355, where
	// 0.35355 is the mean of the two cosines.
	EXPECT_FLOAT_EQ(l._SpotAngleBegin, 0.785398185f);
	EXPECT_FLOAT_EQ(l._SpotAngleEnd, 1.57079637f);
	EXPECT_FLOAT_EQ(l._AttenuationRangeInverse, 0.05f);
	EXPECT_EQ(l._ConstantAttenuation, 1);
	EXPECT_EQ(l._LinearAttenuation, 0);
	EXPECT_FLOAT_EQ(l._QuadraticAttenuation, 0.00111111114f);
	EXPECT_NEAR(l._SpotCosEnd, -4.3711388e-08f, 1e-14);
	EXPECT_FLOAT_EQ(l._SpotCosRangeInverse, 1.41421354f);
	EXPECT_FLOAT_EQ(l._SpotExponent, 0.666666627f);

	CNamedPointLight n;
	EXPECT_EQ(n._InitialAmbient, n._AmbientColor);
	EXPECT_EQ(n._InitialSpecular, n._SpecularColor);
}

TEST(PointLight, Attenuation)
{
	// The factors aim at an intensity of 0.9 at the begin distance: for begin 10, (1 / 0.9 - 1) /
	// 100 = 0.00111111, and in linear form for begin 20, 0.11111 / 20 = 0.00555556. Apart from the
	// row of zeros, the range inverse is 1 / (end - begin), so 10 and 30 give 0.05, and it is 0
	// when end is not beyond begin.
	struct Case
	{
		float begin, end;
		float constant, linear, quadratic, rangeInverse;
	} cases[] = {
		{10, 30, 1, 0, 0.00111111114f, 0.05f},
		{0, 0, 1, 0, 0, 0.05f},       // keeps the range inverse it had
		{10, 10, 1, 0, 0.00111111114f, 0}, // the quadratic form is nearer at the end
		{20, 5, 1, 0.00555555569f, 0, 0},  // end before begin: the linear form is nearer
	};
	for (const Case &c : cases)
	{
		CPointLight l;
		l._AttenuationBegin = c.begin;
		l._AttenuationEnd = c.end;
		l.computeAttenuation();
		SCOPED_TRACE(testing::Message() << c.begin << " " << c.end);
		EXPECT_EQ(l._ConstantAttenuation, c.constant);
		EXPECT_FLOAT_EQ(l._LinearAttenuation, c.linear);
		EXPECT_FLOAT_EQ(l._QuadraticAttenuation, c.quadratic);
		EXPECT_FLOAT_EQ(l._AttenuationRangeInverse, c.rangeInverse);
	}

	// Within [0, 1] the two forms are mixed: 0.9 at the begin distance and
	// 0.1 at the end distance.
	CPointLight mixed;
	mixed._AttenuationBegin = 1;
	mixed._AttenuationEnd = 20;
	mixed.computeAttenuation();
	auto intensity = [&](float d) {
		return 1 / (mixed._ConstantAttenuation + mixed._LinearAttenuation * d + mixed._QuadraticAttenuation * d * d);
	};
	// For 1 and 20, the linear form alone would leave about 0.31 at the end and the quadratic
	// alone about 0.02; since 0.1 lies between them, both factors have to come out above 0.
	EXPECT_GT(mixed._LinearAttenuation, 0);
	EXPECT_GT(mixed._QuadraticAttenuation, 0);
	EXPECT_NEAR(intensity(1), 0.9f, 1e-5);
	EXPECT_NEAR(intensity(20), 0.1f, 1e-5);
}

TEST(PointLight, Spot)
{
	CPointLight equal;
	// Equal angles leave no cosine range to invert, so a large fixed number takes the place of a
	// division by zero.
	equal._SpotAngleBegin = equal._SpotAngleEnd = 0.5f;
	equal.computeSpot();
	EXPECT_EQ(equal._SpotCosRangeInverse, 1e10f);

	CPointLight zero;
	zero._SpotAngleBegin = zero._SpotAngleEnd = 0;
	zero.computeSpot();
	// At angle 0 both cosines are 1 and the logarithm of their mean is 0; the expected value has
	// 0.0001 as divisor instead, about -6931.5.
	EXPECT_FLOAT_EQ(zero._SpotExponent, static_cast<float>(std::log(0.5) / 0.0001));
	EXPECT_EQ(zero._SpotCosEnd, 1);
}

TEST(PointLight, RecordVersions)
{
	// Version 0: no type, spot direction or angles.
	CBytes v0;
	v0.version(0).vec(1, 2, 3).u8(1).u8(2).u8(3).u8(4).u8(5).u8(6).u8(7).u8(8).u8(9).u8(10).u8(11).u8(12).f32(2)
		.f32(4);
	CPointLight l;
	// Members that version 0 does not store are given other values first, so the checks below
	// prove that reading puts the defaults back rather than leaving what was there.
	l._Type = 9;
	l._SpotAngleBegin = 0;
	CMemStream in(v0.Data);
	l.serialize(in);
	EXPECT_EQ(in.bytesLeft(), 0);
	EXPECT_EQ(l._Type, 0);
	EXPECT_EQ(l._SpotDirection, KVMISC::CVector(0, 1, 0));
	EXPECT_FLOAT_EQ(l._SpotAngleBegin, 0.785398185f);
	EXPECT_EQ(l._Position, KVMISC::CVector(1, 2, 3));
	EXPECT_EQ(l._SpecularColor, KVMISC::CRGBA(9, 10, 11, 12));
	EXPECT_FLOAT_EQ(l._AttenuationRangeInverse, 0.5f) << "derived values are computed on reading";

	// Version 1 is written, and reads back.
	CNamedPointLight n;
	n._Type = 3;
	n._Name = "lamp";
	n._SpotAngleEnd = 1.0f;
	n._InitialDiffuse = KVMISC::CRGBA(1, 2, 3, 4);
	CMemStream out;
	n.serialize(out);
	EXPECT_EQ(out.bytes()[0], 0);
	EXPECT_EQ(out.bytes()[1], 1);
	CMemStream back(out.bytes());
	CNamedPointLight r;
	r.serialize(back);
	EXPECT_TRUE(r.sameRecord(n));
	EXPECT_FLOAT_EQ(r._SpotCosEnd, static_cast<float>(std::cos(1.0)));

	CMemStream newer(CBytes().version(2).Data);
	EXPECT_THROW(l.serialize(newer), KVMISC::ENewerStream);
}

TEST(PointLightSet, NameTableInKeyOrderAndRepeatedKeys)
{
	CPointLightSet set;
	// Keys go in out of order to show that the output is sorted by bytes: 0xe9 is 233 unsigned,
	// after 98 for "b", but would be -23 as a signed char and come first.
	set._NameTable["b"] = {1, 2};
	set._NameTable["a"] = {3, 4};
	set._NameTable["\xe9"] = {5, 6}; // bytes compare unsigned: after "b"
	CMemStream out;
	set.serialize(out);
	CBytes expected;
	expected.version(0).i32(0).i32(3).str("a").u32(3).u32(4).str("b").u32(1).u32(2).str("\xe9").u32(5).u32(6);
	EXPECT_EQ(out.bytes(), expected.Data);

	CBytes repeated;
	repeated.version(0).i32(0).i32(2).str("k").u32(1).u32(1).str("k").u32(7).u32(8);
	CMemStream in(repeated.Data);
	// The set still holds three names here. Reading drops them, and of two pairs under one key the
	// later, 7 and 8, stays.
	set.serialize(in);
	ASSERT_EQ(set._NameTable.size(), 1u);
	EXPECT_EQ(set._NameTable["k"].First, 7u);
	EXPECT_EQ(set._NameTable["k"].Second, 8u);

	set._Lights.resize(2);
	set.clear();
	EXPECT_TRUE(set._Lights.empty());
	EXPECT_TRUE(set._NameTable.empty());
}

TEST(PointLight, LightedModelsLeaveWhenTheLightDies)
{
	CTransform a, b;
	{
		CPointLight one, two;
		light(a, one);
		light(b, one);
		light(a, two);
		EXPECT_EQ(one._LightedModels.size(), 2u);
		EXPECT_EQ(KV3D::lightedModelPool().allocatedCount(), 3);
	}
	// a left both lights at the first reset, and resets only once.
	EXPECT_TRUE(a.hasFlag(CTransform::LightingResetFlag));
	EXPECT_TRUE(b.hasFlag(CTransform::LightingResetFlag));
	EXPECT_EQ(a.sceneLinks().LightLinks.PointLights[0], nullptr);
	EXPECT_EQ(KV3D::lightedModelPool().allocatedCount(), 0);
	EXPECT_EQ(KV3D::lightedModelPool().blockSize(), 1024u);
}

namespace {
std::vector<CTransform *> listed(const CPointLight &l)
{
	return std::vector<CTransform *>(l._LightedModels.begin(), l._LightedModels.end());
}
} // namespace

// The models keep positions in the list of the light that lit them; copying
// or assigning lights must not move those entries to another light.
TEST(PointLight, CopyStartsUnlitAndAssignmentKeepsItsOwnModels)
{
	CTransform first, second, third;
	CNamedPointLight a, b;
	b._Name = "lamp";
	b._Position = KVMISC::CVector(5, 6, 7);
	b._AttenuationEnd = 50;
	b._SpotAngleEnd = 1.0f;
	b.computeAttenuation();
	b.computeSpot();
	light(first, a);
	light(second, b);
	light(third, b);
	// Three entries exist at this point; copying and assigning below must neither add to nor take
	// from that number.
	const int entries = KV3D::lightedModelPool().allocatedCount();

	CNamedPointLight copy(b);
	EXPECT_TRUE(copy.sameRecord(b));
	EXPECT_EQ(copy._SpotExponent, b._SpotExponent);
	EXPECT_TRUE(copy._LightedModels.empty());
	EXPECT_EQ(listed(b), (std::vector<CTransform *>{&second, &third}));

	a = b;
	EXPECT_TRUE(a.sameRecord(b));
	EXPECT_EQ(a._AttenuationRangeInverse, b._AttenuationRangeInverse);
	EXPECT_EQ(listed(a), std::vector<CTransform *>{&first});
	EXPECT_EQ(listed(b), (std::vector<CTransform *>{&second, &third}));
	const CNamedPointLight &same = a;
	a = same;
	EXPECT_EQ(listed(a), std::vector<CTransform *>{&first});
	EXPECT_EQ(KV3D::lightedModelPool().allocatedCount(), entries);

	// Each model leaves the light that lit it, and only its own entry.
	first.resetLighting();
	EXPECT_TRUE(a._LightedModels.empty());
	EXPECT_EQ(listed(b), (std::vector<CTransform *>{&second, &third}));
	second.resetLighting();
	EXPECT_EQ(listed(b), std::vector<CTransform *>{&third});
}

TEST(PointLight, ModelThatDoesNotLeaveFailsTheCheckAndIsTakenOut)
{
	KVTEST::CRecordingDisplayer &rec = KVTEST::recordLog(KVMISC::AssertLog);
	// A transform whose lighting was reset already does not leave again.
	CTransform stubborn;
	{
		CPointLight l;
		light(stubborn, l);
		// With this flag set, resetLighting does nothing, so the dying light finds the same model
		// still at the front of its list. It reports that and still gives the entry back to the
		// pool. The flag also keeps stubborn from reaching the dead light later.
		stubborn.setFlag(CTransform::LightingResetFlag, true);
	}
	ASSERT_EQ(rec.Lines.size(), 1u);
	EXPECT_EQ(rec.Lines[0].Message,
	          "\"_LightedModels.begin() == _LightedModels.end() || *_LightedModels.begin() != model\" \n");
	EXPECT_EQ(rec.Lines[0].File, "3d/point_light.cpp");
	EXPECT_EQ(rec.Lines[0].Info.Line, 368);
	EXPECT_EQ(KV3D::lightedModelPool().allocatedCount(), 0);
}
