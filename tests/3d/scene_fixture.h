// Small concrete observers, traversals and a scene for tests of the model
// hierarchy: an observer keeps its children in a list, a traversal has a
// fixed key and an optional root; and lighting a transform.
#pragma once

#include <algorithm>
#include <list>

#include "3d/mot.h"
#include "3d/point_light.h"
#include "3d/transform.h"
#include "misc/matrix.h"

namespace KVTEST {

class CTestObserver : public KV3D::IObserver
{
public:
	std::list<KV3D::IObserver *> Children;
	int *Deaths = nullptr;
	// The world matrix, when the test gives the observer one.
	KVMISC::CMatrix World;
	bool HasWorld = false;

	const KVMISC::CMatrix *worldMatrix() const override { return HasWorld ? &World : nullptr; }

	~CTestObserver() override
	{
		if (Deaths != nullptr)
			++*Deaths;
	}
	void addChild(KV3D::IObserver *son) override { Children.push_back(son); }
	void removeChild(KV3D::IObserver *son) override
	{
		auto it = std::find(Children.begin(), Children.end(), son);
		if (it != Children.end())
			Children.erase(it);
	}
};

class CTestTraversal : public KV3D::ITraversal
{
public:
	explicit CTestTraversal(KV3D::CClassKey key) : Key(key) {}
	KV3D::CClassKey classKey() const override { return Key; }
	KV3D::CCellGrid *cellGrids() override { return Grids; }

	// Gives model an observer of this traversal, owned by the model.
	CTestObserver *observe(KV3D::IModel &model)
	{
		auto *o = new CTestObserver;
		o->Model = &model;
		o->Trav = this;
		model._Observers[Key] = o;
		return o;
	}

	KV3D::CClassKey Key;
	// Four grids one after another, when the test gives them.
	KV3D::CCellGrid *Grids = nullptr;
};

class CTestScene : public KV3D::IScene
{
public:
	KV3D::IModel *Anchor = nullptr;
	KV3D::IModel *anchorModel() override { return Anchor; }
};

// Lights a transform: the light lists it and the transform keeps its entry in
// the next free place of its light links.
inline void light(KV3D::CTransform &t, KV3D::CPointLight &l)
{
	uint32_t i = 0;
	while (t.sceneLinks().LightLinks.PointLights[i] != nullptr)
		++i;
	t.editSceneLinks().LightLinks.PointLights[i] = &l;
	t.editSceneLinks().LightLinks.Positions[i] = l.addLightedModel(&t);
}

} // namespace KVTEST
