#include "3d/transform.h"

#include "3d/cell_grid.h"
#include "3d/skeleton_model.h"
#include "3d/track_default.h"
#include "misc/report_forms.h"

namespace KV3D {

const CClassKey CTransform::HierarchyTraversalKey(0x2A711530, 0x5AD56382);
const CClassKey CTransform::SecondTraversalKey(0x225334FC, 0x135208FE);
const CClassKey CTransform::GridTraversalKey(0x57600DB9, 0x328F500A);

CTransform::CTransform()
	: _LastMatrixDate(0), _StateWord(2), _RenderDate(0), _FreezeState(NotFrozen), _LodWord(0),
	  _TransformFlags(DefaultFlag20 | DefaultFlag80), _VisibilityByte(0)
{
	_ModelTouchFlags.resize(2);
}

CTransform::CTransform(const CTransform &other)
	: IModel(other), ITransformable(other), _LastMatrixDate(other._LastMatrixDate), _StateWord(other._StateWord),
	  _RenderDate(other._RenderDate), _FreezeState(other._FreezeState), _LodWord(other._LodWord),
	  _TransformFlags(other._TransformFlags & ~uint32_t(SkinBoundFlag | OwnsMixerFlag)),
	  _VisibilityByte(other._VisibilityByte)
{
	if (other._SceneLinks)
		_SceneLinks = std::make_unique<CTransformSceneLinks>(other._SceneLinks->copiedValues());
}

CTransform &CTransform::operator=(const CTransform &other)
{
	if (this == &other)
		return *this;
	IModel::operator=(other);
	ITransformable::operator=(other);
	_StateWord = other._StateWord;
	// The bone and its usage kind stay: they go with the skeleton that the
	// destination keeps.

	// A mixer that this transform owns and no longer uses is destroyed, as
	// when another mixer is attached.
	const CTransformSceneLinks &from = other.sceneLinks();
	if (hasFlag(OwnsMixerFlag) && sceneLinks().ChannelMixer.get() != from.ChannelMixer.get())
		destroyOwnedMixer();
	// The mixer link and the colour; a block that neither has stays unmade.
	if (_SceneLinks || other._SceneLinks)
	{
		CTransformSceneLinks &links = editSceneLinks();
		links.ChannelMixer = from.ChannelMixer;
		links.DebugColor = from.DebugColor;
	}
	_LastMatrixDate = other._LastMatrixDate;
	_RenderDate = other._RenderDate;
	// _FreezeState stays, as GridFreezeFlag below: both go with the grid
	// entries and the list place that the destination keeps.
	_VisibilityByte = other._VisibilityByte;
	_LodWord = other._LodWord;
	// The bits that describe this transform's own links stay its own.
	const uint32_t own = SkinBoundFlag | OwnsMixerFlag | LightingResetFlag | GridFreezeFlag;
	_TransformFlags = (other._TransformFlags & ~own) | (_TransformFlags & own);
	return *this;
}

CTransform::~CTransform()
{
	if (_SceneLinks && _SceneLinks->FatherSkeletonModel != nullptr)
	{
		if (!hasFlag(SkinBoundFlag))
			_SceneLinks->FatherSkeletonModel->detachTransform(this);
		else
		{
			stopCheck();
			// Not detached, but the skeleton must not keep a dead transform.
			_SceneLinks->FatherSkeletonModel->forgetTransform(this);
			_SceneLinks->FatherSkeletonModel = nullptr;
		}
	}
	resetLighting();
	// Without the block there is no grid observer, hence no grid entry.
	if (_SceneLinks && _SceneLinks->GridObs != nullptr)
	{
		if (CCellGrid *grids = gridsOfGridObserver())
			CCellGrid::eraseFromFourGrids(grids, _SceneLinks->GridHandles);
	}
	if (hasFlag(OwnsMixerFlag))
		destroyOwnedMixer();
}

CCellGrid *CTransform::gridsOfGridObserver() const
{
	const IObserver *obs = sceneLinks().GridObs;
	return obs != nullptr && obs->Trav != nullptr ? obs->Trav->cellGrids() : nullptr;
}

void CTransform::destroyOwnedMixer()
{
	if (_SceneLinks)
		delete _SceneLinks->ChannelMixer.get();
	setFlag(OwnsMixerFlag, false);
}

void CTransform::setupModel()
{
	CTransformSceneLinks &links = editSceneLinks();
	links.HierarchyObs = findObserver(HierarchyTraversalKey);
	links.SecondObs = findObserver(SecondTraversalKey);
	links.GridObs = findObserver(GridTraversalKey);
}

void CTransform::updateModel()
{
	if (_LastMatrixDate < _MatrixDate || (_TransformMode != MatrixDirect && isTouched(OwnerTouchBit)))
	{
		rebuildMatrix();
		_LastMatrixDate = _MatrixDate;
		_ModelTouchFlags.set(0, true);
		_ModelTouchFlags.set(1, true);
	}
	switch (_FreezeState)
	{
	case FreezePending:
		_FreezeState = FreezeThisUpdate;
		break;
	case FreezeThisUpdate:
		freeze();
		_FreezeState = Frozen;
		break;
	default:
		break;
	}
}

void CTransform::freeze()
{
	const CTransformSceneLinks &links = sceneLinks();
	ITraversal *hrc = links.HierarchyObs != nullptr ? links.HierarchyObs->Trav : nullptr;
	if (hrc != nullptr && hrc->Scene != nullptr)
	{
		IModel *root = hrc->rootModel();
		if (root != nullptr && hrc->firstParent(this) == root)
		{
			// link takes a null father for the root, under which the model
			// already is: without an anchor it stays where it is.
			if (IModel *anchor = hrc->Scene->anchorModel())
				hrc->link(anchor, this);
		}
	}
	unlinkFromOwnerList();
	if (hasFlag(GridFreezeFlag))
	{
		CCellGrid *grids = gridsOfGridObserver();
		const KVMISC::CMatrix *world = links.HierarchyObs != nullptr ? links.HierarchyObs->worldMatrix() : nullptr;
		// Without grids or a world position there is nowhere to file it.
		if (grids != nullptr && world != nullptr)
		{
			CCellGridNode **handles = editSceneLinks().GridHandles;
			CCellGrid::eraseFromFourGrids(grids, handles);
			CCellGrid::insertInFourGrids(grids, world->getPos(), this, handles);
		}
	}
}

void CTransform::localBounds(KVMISC::CVector &min, KVMISC::CVector &max)
{
	min = KVMISC::NullVector;
	max = KVMISC::NullVector;
}

ITrack *CTransform::defaultTrack(uint32_t valueId)
{
	switch (valueId)
	{
	case ValuePos:
		return &DefaultPosTrack;
	case ValueRotEuler:
		return &DefaultRotEulerTrack;
	case ValueRotQuat:
		return &DefaultRotQuatTrack;
	case ValueScale:
		return &DefaultScaleTrack;
	case ValuePivot:
		return &DefaultPivotTrack;
	default:
		stopCheck();
		return nullptr;
	}
}

int32_t CTransform::attachChannelMixer(CChannelMixer *mixer, const std::string &prefix)
{
	CTransformSceneLinks &links = editSceneLinks();
	if (hasFlag(OwnsMixerFlag) && mixer != links.ChannelMixer.get())
		destroyOwnedMixer();
	links.ChannelMixer = mixer;
	setFlag(AnimatedFlag, links.ChannelMixer.get() != nullptr || hasFlag(ForceAnimatedFlag));
	if (hasFlag(SkinBoundFlag))
	{
		// The report keeps its own line and names the skeleton link.
		assertCheckAt(__FILE__, 198, links.FatherSkeletonModel, "_FatherSkeletonModel");
		if (links.FatherSkeletonModel != nullptr)
			links.FatherSkeletonModel->_SkinsChanged = true;
	}
	int32_t id = -1;
	for (uint32_t valueId = ValuePos; valueId <= ValuePivot; ++valueId)
		id = addValueChannel(mixer, valueId, OwnerTouchBit, prefix, false);
	return id;
}

void CTransform::resetLighting()
{
	if (hasFlag(LightingResetFlag))
		return;
	// Without the block no light lists this transform.
	if (_SceneLinks)
	{
		CLightLinks &lights = _SceneLinks->LightLinks;
		const uint32_t start = lights.FrozenLights ? lights.NumFrozenLights : 0;
		if (start < CLightLinks::MaxLights)
		{
			for (uint32_t i = start; i < CLightLinks::MaxLights && lights.PointLights[i] != nullptr; ++i)
				lights.PointLights[i]->removeLightedModel(lights.Positions[i]);
			lights.PointLights[start] = nullptr;
		}
	}
	setFlag(LightingResetFlag, true);
}

void CTransform::setSkinBound(bool bound)
{
	setFlag(SkinBoundFlag, bound);
}

const CTransformSceneLinks &CTransform::noSceneLinks()
{
	static const CTransformSceneLinks none;
	return none;
}

CTransformSceneLinks &CTransform::editSceneLinks()
{
	if (!_SceneLinks)
		_SceneLinks = std::make_unique<CTransformSceneLinks>();
	return *_SceneLinks;
}

CTransformSceneLinks CTransformSceneLinks::copiedValues() const
{
	CTransformSceneLinks copy;
	copy.ChannelMixer = ChannelMixer;
	copy.FatherBone = FatherBone;
	copy.BoneUsageKind = BoneUsageKind;
	copy.DebugColor = DebugColor;
	copy.LightLinks.LightLevel = LightLinks.LightLevel;
	copy.LightLinks.LightDate = LightLinks.LightDate;
	return copy;
}

} // namespace KV3D
