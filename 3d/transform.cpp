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
	: _FatherSkeletonModel(nullptr), _GridHandles{nullptr, nullptr, nullptr, nullptr}, _LastMatrixDate(0),
	  _HierarchyObs(nullptr), _SecondObs(nullptr), _GridObs(nullptr), _StateWord(2), _FatherBone(0), _RenderDate(0),
	  _FreezeState(NotFrozen), _LodWord(0), _DebugColor(80, 80, 80, 255), _TransformFlags(DefaultFlag20 | DefaultFlag80),
	  _VisibilityByte(0), _BoneUsageKind(false)
{
	_ModelTouchFlags.resize(2);
}

CTransform::CTransform(const CTransform &other)
	: IModel(other), ITransformable(other), _FatherSkeletonModel(nullptr),
	  _GridHandles{nullptr, nullptr, nullptr, nullptr}, _ChannelMixer(other._ChannelMixer),
	  _LastMatrixDate(other._LastMatrixDate), _HierarchyObs(nullptr), _SecondObs(nullptr), _GridObs(nullptr),
	  _StateWord(other._StateWord), _FatherBone(other._FatherBone),
	  _RenderDate(other._RenderDate), _FreezeState(other._FreezeState), _LodWord(other._LodWord),
	  _DebugColor(other._DebugColor), _TransformFlags(other._TransformFlags & ~uint32_t(SkinBoundFlag | OwnsMixerFlag)),
	  _VisibilityByte(other._VisibilityByte), _BoneUsageKind(other._BoneUsageKind)
{
	// The lighting values, not the lights: the copy is in no light's list.
	_LightLinks.LightLevel = other._LightLinks.LightLevel;
	_LightLinks.LightDate = other._LightLinks.LightDate;
}

CTransform &CTransform::operator=(const CTransform &other)
{
	if (this == &other)
		return *this;
	IModel::operator=(other);
	ITransformable::operator=(other);
	_StateWord = other._StateWord;
	// _FatherBone and _BoneUsageKind stay: they go with the skeleton that
	// the destination keeps.

	// A mixer that this transform owns and no longer uses is destroyed, as
	// when another mixer is attached.
	if (hasFlag(OwnsMixerFlag) && _ChannelMixer.get() != other._ChannelMixer.get())
		destroyOwnedMixer();
	_ChannelMixer = other._ChannelMixer;
	_LastMatrixDate = other._LastMatrixDate;
	_RenderDate = other._RenderDate;
	// _FreezeState stays, as GridFreezeFlag below: both go with the grid
	// entries and the list place that the destination keeps.
	_VisibilityByte = other._VisibilityByte;
	_LodWord = other._LodWord;
	_DebugColor = other._DebugColor;
	// The bits that describe this transform's own links stay its own.
	const uint32_t own = SkinBoundFlag | OwnsMixerFlag | LightingResetFlag | GridFreezeFlag;
	_TransformFlags = (other._TransformFlags & ~own) | (_TransformFlags & own);
	return *this;
}

CTransform::~CTransform()
{
	if (_FatherSkeletonModel != nullptr)
	{
		if (!hasFlag(SkinBoundFlag))
			_FatherSkeletonModel->detachTransform(this);
		else
		{
			stopCheck();
			// Not detached, but the skeleton must not keep a dead transform.
			_FatherSkeletonModel->forgetTransform(this);
			_FatherSkeletonModel = nullptr;
		}
	}
	resetLighting();
	if (_GridObs != nullptr)
	{
		if (CCellGrid *grids = gridsOfGridObserver())
			CCellGrid::eraseFromFourGrids(grids, _GridHandles);
	}
	if (hasFlag(OwnsMixerFlag))
		destroyOwnedMixer();
	_ChannelMixer.release();
}

CCellGrid *CTransform::gridsOfGridObserver() const
{
	return _GridObs != nullptr && _GridObs->Trav != nullptr ? _GridObs->Trav->cellGrids() : nullptr;
}

void CTransform::destroyOwnedMixer()
{
	delete _ChannelMixer.get();
	setFlag(OwnsMixerFlag, false);
}

void CTransform::setupModel()
{
	_HierarchyObs = findObserver(HierarchyTraversalKey);
	_SecondObs = findObserver(SecondTraversalKey);
	_GridObs = findObserver(GridTraversalKey);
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
	ITraversal *hrc = _HierarchyObs != nullptr ? _HierarchyObs->Trav : nullptr;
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
		const KVMISC::CMatrix *world = _HierarchyObs != nullptr ? _HierarchyObs->worldMatrix() : nullptr;
		// Without grids or a world position there is nowhere to file it.
		if (grids != nullptr && world != nullptr)
		{
			CCellGrid::eraseFromFourGrids(grids, _GridHandles);
			CCellGrid::insertInFourGrids(grids, world->getPos(), this, _GridHandles);
		}
	}
}

void CTransform::localBounds(KVMISC::CVector &min, KVMISC::CVector &max)
{
	min = KVMISC::NullVector;
	max = KVMISC::NullVector;
}

void CTransform::setSkinBound(bool bound)
{
	setFlag(SkinBoundFlag, bound);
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
	if (hasFlag(OwnsMixerFlag) && mixer != _ChannelMixer.get())
		destroyOwnedMixer();
	_ChannelMixer = mixer;
	setFlag(AnimatedFlag, _ChannelMixer.get() != nullptr || hasFlag(ForceAnimatedFlag));
	if (hasFlag(SkinBoundFlag))
	{
		assertCheck(_FatherSkeletonModel);
		if (_FatherSkeletonModel != nullptr)
			_FatherSkeletonModel->_SkinsChanged = true;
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
	const uint32_t start = _LightLinks.FrozenLights ? _LightLinks.NumFrozenLights : 0;
	if (start < CLightLinks::MaxLights)
	{
		for (uint32_t i = start; i < CLightLinks::MaxLights && _LightLinks.PointLights[i] != nullptr; ++i)
			_LightLinks.PointLights[i]->removeLightedModel(_LightLinks.Positions[i]);
		_LightLinks.PointLights[start] = nullptr;
	}
	setFlag(LightingResetFlag, true);
}

} // namespace KV3D
