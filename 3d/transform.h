// CTransform: a scene model that is also transformable, with its links to a
// father skeleton, to the point lights that light it, to four cell grids and
// to the channel mixer that animates it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "3d/channel_mixer.h"
#include "3d/mot.h"
#include "3d/point_light.h"
#include "3d/ref_count.h"
#include "3d/transformable.h"
#include "misc/rgba.h"
#include "misc/vector.h"

namespace KV3D {

class CSkeletonModel;
struct CCellGridNode;

// The point lights that light a transform, and its entry in each light's
// list of lit models.
struct CLightLinks
{
	enum
	{
		MaxLights = 6
	};

	// Used in order; the first null pointer ends the list.
	CPointLight *PointLights[MaxLights] = {};
	TLightedModelList::iterator Positions[MaxLights] = {};
	bool FrozenLights = false;
	uint8_t NumFrozenLights = 0;
	uint8_t LightLevel = 255;
	uint32_t LightDate = 0;
};

// The parts of a transform that only a transform in a live scene uses: its
// father skeleton and bone, its lights, its grid entries, the observers that
// setupModel found, the channel mixer that animates it, its debug colour. A
// scene object loaded by the hundred thousand (the clusters of a group) never
// uses them and does not pay for them: the transform makes this block with
// the first write, and until then reads the values below.
struct CTransformSceneLinks
{
	CSkeletonModel *FatherSkeletonModel = nullptr;
	CCellGridNode *GridHandles[4] = {};
	CRefLink<CChannelMixer> ChannelMixer;
	IObserver *HierarchyObs = nullptr;
	IObserver *SecondObs = nullptr;
	IObserver *GridObs = nullptr;
	CLightLinks LightLinks;
	uint32_t FatherBone = 0;
	KVMISC::CRGBA DebugColor{80, 80, 80, 255};
	bool BoneUsageKind = false;

	// What the links of a copy of the transform start with: the mixer link,
	// the bone, the colour and the lighting values, but no place in the scene
	// (skeleton, lights, grid entries, observers).
	CTransformSceneLinks copiedValues() const;
};

class CTransform : public IModel, public ITransformable
{
public:
	enum TTransformFlag : uint32_t
	{
		AnimatedFlag = 0x0001,
		DefaultFlag20 = 0x0020,
		DefaultFlag80 = 0x0080,
		GridFreezeFlag = 0x0100,
		LightingResetFlag = 0x0400,
		SkinBoundFlag = 0x2000,
		OwnsMixerFlag = 0x4000,
		ForceAnimatedFlag = 0x8000
	};

	enum TFreezeState : uint32_t
	{
		NotFrozen = 0,
		FreezePending = 1,
		FreezeThisUpdate = 2,
		Frozen = 3
	};

	// The keys of the traversals whose observers setupModel looks up.
	static const CClassKey HierarchyTraversalKey;
	static const CClassKey SecondTraversalKey;
	static const CClassKey GridTraversalKey;

	CTransform();
	// The copy takes the values, the settings and the channel-mixer link; it
	// starts outside the scene: no skeleton, no lights, no grid entries, no
	// observers, and it does not own the mixer.
	CTransform(const CTransform &other);
	// Takes the same from other; the destination keeps its own place in the
	// scene (skeleton and bone, lights, grid entries and freeze state,
	// observers).
	CTransform &operator=(const CTransform &other);

	void setupModel() override;
	~CTransform() override;
	void updateModel() override;
	void clearModelTouch() override { IModel::clearModelTouch(); }
	virtual void localBounds(KVMISC::CVector &min, KVMISC::CVector &max);
	virtual bool isRenderable() { return false; }
	virtual void setSkinBound(bool bound);
	virtual int32_t renderOrder() { return 0; }
	virtual void setRenderOrder(int32_t) {}
	virtual bool castsShadow() { return false; }
	virtual int32_t collectLights(void *, void *, void *) { return 0; }
	virtual void setShadowMode(int32_t) {}

	ITrack *defaultTrack(uint32_t valueId) override;
	// Attaches mixer and registers the five values as its channels, named
	// prefix + value name; answers the id of the last channel.
	int32_t attachChannelMixer(CChannelMixer *mixer, const std::string &prefix) override;
	// Takes the transform out of every light that lights it; once.
	void resetLighting();

	bool hasFlag(uint32_t flag) const { return (_TransformFlags & flag) != 0; }
	void setFlag(uint32_t flag, bool on) { _TransformFlags = on ? (_TransformFlags | flag) : (_TransformFlags & ~flag); }

	// The scene links, or their start values while the block is not made.
	const CTransformSceneLinks &sceneLinks() const { return _SceneLinks ? *_SceneLinks : noSceneLinks(); }
	// The scene links for writing: makes the block on first use.
	CTransformSceneLinks &editSceneLinks();
	bool hasSceneLinks() const { return _SceneLinks != nullptr; }

private:
	// Pointers and 64-bit words first, then 32-bit words, then bytes: the
	// order leaves no padding between members.
	std::unique_ptr<CTransformSceneLinks> _SceneLinks;

public:
	uint64_t _LastMatrixDate;
	uint32_t _StateWord;
	uint32_t _RenderDate;
	uint32_t _FreezeState;
	uint32_t _LodWord;
	uint32_t _TransformFlags;
	uint8_t _VisibilityByte;

private:
	// What every transform reads before its block is made.
	static const CTransformSceneLinks &noSceneLinks();

	// Destroys an owned mixer (when still alive) and clears OwnsMixerFlag.
	void destroyOwnedMixer();
	// The four grids of the grid observer's traversal, or null.
	CCellGrid *gridsOfGridObserver() const;
	// The last freeze step: under the anchor, out of the owner's list, and
	// filed in the grids at the world position.
	void freeze();
};

} // namespace KV3D
