/* load_floor FILE.ig: the floor of the load benchmark (bench/load_bench.cpp).
 *
 * It does what brindle FILE.ig does and nothing it could skip: it reads the
 * instance group through one reused 64 KiB buffer with read(2), as the
 * library's file stream does; decodes and checks every field of the group
 * (the check value "GRPT", every version record, every count against the
 * bytes that can still follow, every portal index of the link table), so that
 * it refuses every file brindle refuses for its layout; keeps the whole group
 * in memory in the least form a complete model takes; and then prints the
 * shape name of every instance, up to its first zero byte, with one write(2)
 * per line.
 *
 * The memory kept: each kind of record in one array sized once to its stored
 * count, with its fixed fields packed, and every string and variable-length
 * list (names, cluster indices, planes, polygons, grids and their cells, the
 * portals of each cluster) in one arena that grows geometrically, referred to
 * by offset and length. Nothing is allocated per record. Values derived from
 * the stored ones (working copies, the portals' clusters, a light's
 * attenuation factors) are not kept, and a grid set whose key repeats is kept
 * twice (the library keeps the last; the names listed are the same).
 *
 * Every record version the library reads is read here too (group versions 0
 * to 5, the escaped version record); a newer one is refused. A plain path
 * only: brindle's archive members ("pack@member") are not opened.
 *
 * Exit status: 1 once the list is written (brindle's status after a listing),
 * 2 for a file refused for its content, 3 for a file that cannot be opened or
 * read, 4 when memory runs out, 5 when standard output refuses a write, 6 for
 * a bad command line. C11 and libc only. */
#define _POSIX_C_SOURCE 200809L

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

enum
{
	StatusListed = 1,
	StatusBadFile = 2,
	StatusIo = 3,
	StatusMemory = 4,
	StatusOutput = 5,
	StatusUsage = 6
};

/* The format's limits, as the library reads them. */
#define CHECK_VALUE 0x54505247u /* "GRPT" in file order */
#define MAX_FILE_SIZE 2147483647u /* stream positions are int32_t */

/* ------------------------------------------------------------------ errors */

static const char *Path = "";

static void failWith(int status, const char *format, ...) __attribute__((noreturn, format(printf, 2, 3)));

static void failWith(int status, const char *format, ...)
{
	char text[512];
	va_list args;
	va_start(args, format);
	vsnprintf(text, sizeof(text), format, args);
	va_end(args);
	fprintf(stderr, "load_floor: %s: %s\n", Path, text);
	exit(status);
}

/* ------------------------------------------------------------------ the reader */

enum
{
	BufSize = 65536
};

static int Fd = -1;
static unsigned char Buf[BufSize];
static size_t Pos;  /* next byte to decode in Buf */
static size_t End;  /* end of the bytes read into Buf */
static uint64_t Base; /* file offset of Buf[0] */
static uint64_t Size; /* file size, as found at open */

static uint64_t offset(void)
{
	return Base + Pos;
}

/* The bytes that can still follow the current position. */
static uint64_t bytesLeft(void)
{
	return Size - offset();
}

static void failLayout(const char *what) __attribute__((noreturn));

static void failLayout(const char *what)
{
	failWith(StatusBadFile, "%s at byte %llu", what, (unsigned long long)offset());
}

/* Reads more of the file after the bytes from Pos on, moved to the front
 * first, until Buf holds n bytes from Pos (n <= BufSize). */
static void __attribute__((noinline)) refill(size_t n)
{
	if (n > bytesLeft())
		failLayout("the file ends inside a field");
	const size_t tail = End - Pos;
	memmove(Buf, Buf + Pos, tail);
	Base += Pos;
	Pos = 0;
	End = tail;
	while (End < n)
	{
		const ssize_t got = read(Fd, Buf + End, BufSize - End);
		if (got < 0)
		{
			if (errno == EINTR)
				continue;
			failWith(StatusIo, "cannot read: %s", strerror(errno));
		}
		if (got == 0)
			failWith(StatusIo, "the file got shorter while it was read");
		End += (size_t)got;
	}
}

static inline const unsigned char *take(size_t n)
{
	if (__builtin_expect(End - Pos < n, 0))
		refill(n);
	const unsigned char *p = Buf + Pos;
	Pos += n;
	return p;
}

static inline uint8_t getU8(void)
{
	return *take(1);
}

static inline uint32_t getU32(void)
{
	uint32_t v;
	memcpy(&v, take(4), 4);
	return v;
}

static inline int32_t getI32(void)
{
	int32_t v;
	memcpy(&v, take(4), 4);
	return v;
}

static inline float getF32(void)
{
	float v;
	memcpy(&v, take(4), 4);
	return v;
}

/* A bool: any nonzero byte is true. */
static inline uint8_t getBool(void)
{
	return getU8() != 0;
}

static inline void getFloats(float *v, int n)
{
	memcpy(v, take((size_t)n * 4), (size_t)n * 4);
}

/* The version record: one byte below 255, else 255 and the uint32_t. A
 * version newer than the reading code's is refused, an older one read. */
static inline uint32_t getVersion(uint32_t current, const char *kind)
{
	uint32_t v = getU8();
	if (__builtin_expect(v == current, 1))
		return v;
	if (v == 255)
		v = getU32();
	if (v > current)
		failWith(StatusBadFile, "%s version %u is newer than %u, at byte %llu", kind, v, current,
		         (unsigned long long)offset());
	return v;
}

/* A stored int32_t count of elements of at least minBytes each: refused when
 * negative or when its elements cannot fit in the bytes left. */
static inline uint32_t getCount(uint32_t minBytes, const char *what)
{
	const int32_t n = getI32();
	if (n < 0 || (uint64_t)n * minBytes > bytesLeft())
		failWith(StatusBadFile, "%s count %d cannot be, at byte %llu", what, n, (unsigned long long)offset());
	return (uint32_t)n;
}

/* Copies n bytes of the file (n <= bytesLeft()) to dst: what Buf holds, then
 * a long rest straight from the file, a short one through Buf. */
static void getBytes(unsigned char *dst, size_t n)
{
	size_t have = End - Pos;
	if (have >= n)
	{
		memcpy(dst, Buf + Pos, n);
		Pos += n;
		return;
	}
	memcpy(dst, Buf + Pos, have);
	dst += have;
	n -= have;
	Base += End;
	Pos = End = 0;
	while (n >= BufSize)
	{
		const ssize_t got = read(Fd, dst, n);
		if (got < 0)
		{
			if (errno == EINTR)
				continue;
			failWith(StatusIo, "cannot read: %s", strerror(errno));
		}
		if (got == 0)
			failWith(StatusIo, "the file got shorter while it was read");
		dst += got;
		n -= (size_t)got;
		Base += (uint64_t)got;
	}
	if (n != 0)
		memcpy(dst, take(n), n);
}

/* ------------------------------------------------------------------ the arena */

/* Bytes of the arena: an offset and a length (in bytes or elements). The
 * arena holds fewer bytes than the file spans times 8/7, so 32 bits do. Its
 * lists are packed with no alignment: their values are read with memcpy. */
typedef struct
{
	uint32_t Off;
	uint32_t Len;
} TRef;

static unsigned char *Arena;
static size_t ArenaUsed, ArenaCap;

static void failMemory(void) __attribute__((noreturn));

static void failMemory(void)
{
	failWith(StatusMemory, "out of memory");
}

static void *allocate(size_t n)
{
	void *p = malloc(n != 0 ? n : 1);
	if (p == NULL)
		failMemory();
	return p;
}

/* Room for n more bytes at the end of the arena; its offset. The arena may
 * move: pointers into it are taken again after every call. */
static uint32_t __attribute__((noinline)) arenaGrow(size_t n)
{
	const size_t most = UINT32_MAX; /* offsets are 32-bit */
	if (n > most - ArenaUsed)
		failLayout("the group takes more than 4 GiB of names and lists");
	size_t cap = ArenaCap != 0 ? ArenaCap : BufSize;
	while (cap - ArenaUsed < n)
		cap = cap > most / 2 ? most : cap * 2;
	unsigned char *p = realloc(Arena, cap);
	if (p == NULL)
		failMemory();
	Arena = p;
	ArenaCap = cap;
	const uint32_t off = (uint32_t)ArenaUsed;
	ArenaUsed += n;
	return off;
}

static inline uint32_t arenaTake(size_t n)
{
	if (__builtin_expect(ArenaCap - ArenaUsed < n, 0))
		return arenaGrow(n);
	const uint32_t off = (uint32_t)ArenaUsed;
	ArenaUsed += n;
	return off;
}

/* A string: int32_t length, then its bytes. */
static inline TRef getString(void)
{
	const uint32_t len = getCount(1, "string length");
	TRef r;
	r.Off = arenaTake(len);
	r.Len = len;
	getBytes(Arena + r.Off, len);
	return r;
}

/* A vector of count elements of elemSize plain bytes each, copied as stored
 * (the file's numbers are little-endian, as this machine's). */
static inline TRef getPlainVector(uint32_t elemSize, const char *what)
{
	const uint32_t n = getCount(elemSize, what);
	TRef r;
	r.Off = arenaTake((size_t)n * elemSize);
	r.Len = n;
	getBytes(Arena + r.Off, (size_t)n * elemSize);
	return r;
}

/* ------------------------------------------------------------------ the group */

typedef struct
{
	uint8_t R, G, B, A;
} TRgba;

/* A surface cell in memory: the four lighting values, 0 to 3. */
typedef struct
{
	uint8_t V[4];
} TCell;

/* In the arena, a grid set's Grids.Len records. */
typedef struct
{
	float OriginX, OriginY;
	uint32_t Width, Height;
	TRef Cells; /* TCell records */
} TGrid;

typedef struct
{
	TRef Key;
	TRef Grids; /* TGrid records */
} TGridSet;

typedef struct
{
	int32_t Type;
	float SpotDirection[3];
	float SpotAngleBegin, SpotAngleEnd;
	float Position[3];
	TRgba Ambient, Diffuse, Specular;
	float AttenuationBegin, AttenuationEnd;
	TRef Name;
	TRgba InitialAmbient, InitialDiffuse, InitialSpecular;
} TLight;

typedef struct
{
	TRef Key;
	uint32_t First, Second;
} TLightName;

typedef struct
{
	TRef Name;
	TRef Volume;  /* planes of 4 floats */
	TRef Portals; /* uint32_t portal indices */
	float Box[6];
	uint8_t Flag0, Flag1;
} TCluster;

typedef struct
{
	TRef Polygon; /* vectors of 3 floats */
	TRef Name;
} TPortal;

typedef struct
{
	TRef Shape;
	TRef Name;
	TRef Clusters; /* uint32_t cluster indices */
	float Rotation[4];
	float Position[3];
	float Scale[3];
	int32_t Parent;
	uint8_t Flag;
	uint8_t LightFlags[3];
	uint8_t LightValues[4];
} TInstance;

typedef struct
{
	uint8_t Flag;
	float GridFactors[2];
	float Position[3];
	uint32_t GridSetCount, LightCount, LightNameCount, ClusterCount, PortalCount, InstanceCount;
	TGridSet *GridSets;
	TLight *Lights;
	TLightName *LightNames;
	TCluster *Clusters;
	TPortal *Portals;
	TInstance *Instances;
} TGroup;

static void getRgba(TRgba *c)
{
	memcpy(c, take(4), 4);
}

/* One grid's cells: version 1 (the fourth value first, then the other
 * three) or version 0 (three values, the fourth 255). */
static void readCells(TCell *cells, uint32_t n)
{
	uint32_t i = 0;
	while (i < n)
	{
		/* The cells Buf surely holds, of the common form, straight from it. */
		const size_t sure = (End - Pos) / 5;
		const uint32_t stop = n - i < sure ? n : i + (uint32_t)sure;
		const unsigned char *p = Buf + Pos;
		for (; i < stop && p[0] == 1; ++i, p += 5)
		{
			cells[i].V[0] = p[2];
			cells[i].V[1] = p[3];
			cells[i].V[2] = p[4];
			cells[i].V[3] = p[1];
		}
		Pos = (size_t)(p - Buf);
		if (i == n)
			break;
		/* Any other form, or across the end of Buf. */
		const uint32_t version = getVersion(1, "surface cell");
		cells[i].V[3] = version >= 1 ? getU8() : 255;
		cells[i].V[0] = getU8();
		cells[i].V[1] = getU8();
		cells[i].V[2] = getU8();
		++i;
	}
}

static void readSurfaceLighting(TGroup *g)
{
	getVersion(0, "surface lighting");
	g->GridFactors[0] = getF32();
	g->GridFactors[1] = getF32();
	/* A map: the count, then key and grid set; a grid set is a version
	 * record and a count at least. */
	g->GridSetCount = getCount(4 + 5, "grid set");
	g->GridSets = allocate((size_t)g->GridSetCount * sizeof(TGridSet));
	for (uint32_t s = 0; s < g->GridSetCount; ++s)
	{
		TGridSet *set = &g->GridSets[s];
		set->Key = getString();
		getVersion(0, "grid set");
		const uint32_t grids = getCount(21, "grid");
		set->Grids.Off = arenaTake((size_t)grids * sizeof(TGrid));
		set->Grids.Len = grids;
		for (uint32_t k = 0; k < grids; ++k)
		{
			TGrid grid;
			getVersion(0, "grid");
			grid.OriginX = getF32();
			grid.OriginY = getF32();
			grid.Width = getU32();
			grid.Height = getU32();
			grid.Cells.Len = getCount(4, "cell");
			grid.Cells.Off = arenaTake((size_t)grid.Cells.Len * sizeof(TCell));
			readCells((TCell *)(void *)(Arena + grid.Cells.Off), grid.Cells.Len);
			memcpy(Arena + set->Grids.Off + (size_t)k * sizeof(TGrid), &grid, sizeof(grid));
		}
	}
}

static void readPointLights(TGroup *g)
{
	getVersion(0, "point light set");
	g->LightCount = getCount(50, "light");
	g->Lights = allocate((size_t)g->LightCount * sizeof(TLight));
	for (uint32_t l = 0; l < g->LightCount; ++l)
	{
		TLight *light = &g->Lights[l];
		getVersion(0, "named light");
		if (getVersion(1, "point light") >= 1)
		{
			light->Type = getI32();
			getFloats(light->SpotDirection, 3);
			light->SpotAngleBegin = getF32();
			light->SpotAngleEnd = getF32();
		}
		else
		{
			light->Type = 0;
			light->SpotDirection[0] = 0;
			light->SpotDirection[1] = 1;
			light->SpotDirection[2] = 0;
			light->SpotAngleBegin = (float)(3.14159265358979323846 * 0.25);
			light->SpotAngleEnd = (float)(3.14159265358979323846 * 0.5);
		}
		getFloats(light->Position, 3);
		getRgba(&light->Ambient);
		getRgba(&light->Diffuse);
		getRgba(&light->Specular);
		light->AttenuationBegin = getF32();
		light->AttenuationEnd = getF32();
		light->Name = getString();
		getRgba(&light->InitialAmbient);
		getRgba(&light->InitialDiffuse);
		getRgba(&light->InitialSpecular);
	}
	g->LightNameCount = getCount(4 + 8, "light name");
	g->LightNames = allocate((size_t)g->LightNameCount * sizeof(TLightName));
	for (uint32_t n = 0; n < g->LightNameCount; ++n)
	{
		TLightName *entry = &g->LightNames[n];
		entry->Key = getString();
		entry->First = getU32();
		entry->Second = getU32();
	}
}

static void readClusters(TGroup *g)
{
	g->ClusterCount = getCount(32, "cluster");
	g->Clusters = allocate((size_t)g->ClusterCount * sizeof(TCluster));
	for (uint32_t c = 0; c < g->ClusterCount; ++c)
	{
		TCluster *cluster = &g->Clusters[c];
		if (getVersion(1, "cluster") >= 1)
			cluster->Name = getString();
		else
			cluster->Name.Off = cluster->Name.Len = 0;
		cluster->Volume = getPlainVector(16, "plane");
		getVersion(0, "box");
		getFloats(cluster->Box, 6);
		cluster->Flag0 = getBool();
		cluster->Flag1 = getBool();
	}
	g->PortalCount = getCount(9, "portal");
	g->Portals = allocate((size_t)g->PortalCount * sizeof(TPortal));
	for (uint32_t p = 0; p < g->PortalCount; ++p)
	{
		TPortal *portal = &g->Portals[p];
		getVersion(0, "portal");
		portal->Polygon = getPlainVector(12, "polygon point");
		portal->Name = getString();
	}
	/* The link table: for each cluster a uint32_t count, then the index of
	 * each of its portals. */
	for (uint32_t c = 0; c < g->ClusterCount; ++c)
	{
		const uint32_t n = getU32();
		if ((uint64_t)n * 4 > bytesLeft())
			failWith(StatusBadFile, "link count %u cannot be, at byte %llu", n, (unsigned long long)offset());
		TRef links;
		links.Off = arenaTake((size_t)n * 4);
		links.Len = n;
		unsigned char *indices = Arena + links.Off;
		for (uint32_t j = 0; j < n; ++j)
		{
			const int32_t index = getI32();
			if (index < 0 || (uint32_t)index >= g->PortalCount)
				failWith(StatusBadFile, "link to portal %d of %u, at byte %llu", index, g->PortalCount,
				         (unsigned long long)offset());
			memcpy(indices + (size_t)j * 4, &index, 4);
		}
		g->Clusters[c].Portals = links;
	}
}

static void readInstances(TGroup *g)
{
	static const TRef Empty = {0, 0};
	g->InstanceCount = getCount(49, "instance");
	g->Instances = allocate((size_t)g->InstanceCount * sizeof(TInstance));
	for (uint32_t i = 0; i < g->InstanceCount; ++i)
	{
		TInstance *inst = &g->Instances[i];
		const uint32_t version = getVersion(4, "instance");
		inst->LightValues[3] = version >= 4 ? getU8() : 255;
		if (version >= 3)
		{
			/* Stored in this order. */
			inst->LightFlags[1] = getBool();
			inst->LightFlags[0] = getBool();
			inst->LightFlags[2] = getBool();
			inst->LightValues[0] = getU8();
			inst->LightValues[1] = getU8();
			inst->LightValues[2] = getU8();
		}
		else
		{
			memset(inst->LightFlags, 0, sizeof(inst->LightFlags));
			memset(inst->LightValues, 0, 3);
		}
		if (version >= 2)
		{
			inst->Name = getString();
			inst->Flag = getBool();
		}
		else
		{
			inst->Name = Empty;
			inst->Flag = 0;
		}
		inst->Clusters = version >= 1 ? getPlainVector(4, "cluster index") : Empty;
		inst->Shape = getString();
		getFloats(inst->Position, 3);
		getFloats(inst->Rotation, 4);
		getFloats(inst->Scale, 3);
		inst->Parent = getI32();
	}
}

static void readGroup(TGroup *g)
{
	memset(g, 0, sizeof(*g));
	if (getU32() != CHECK_VALUE)
		failLayout("no group check value");
	const uint32_t version = getVersion(5, "group");
	g->Flag = version >= 5 ? getBool() : 1;
	g->GridFactors[0] = g->GridFactors[1] = 1;
	if (version >= 4)
		readSurfaceLighting(g);
	if (version >= 3)
		readPointLights(g);
	if (version >= 2)
		getFloats(g->Position, 3);
	if (version >= 1)
		readClusters(g);
	readInstances(g);
}

/* ------------------------------------------------------------------ the list */

static void writeLine(const char *data, size_t size)
{
	while (size != 0)
	{
		const ssize_t n = write(STDOUT_FILENO, data, size);
		if (n < 0)
		{
			if (errno == EINTR)
				continue;
			failWith(StatusOutput, "cannot write to standard output: %s", strerror(errno));
		}
		data += n;
		size -= (size_t)n;
	}
}

/* One line per instance, each with one write(2): the name up to its first
 * zero byte, then a line feed. */
static void printShapeNames(const TGroup *g)
{
	size_t room = 256;
	char *line = allocate(room);
	for (uint32_t i = 0; i < g->InstanceCount; ++i)
	{
		const TRef shape = g->Instances[i].Shape;
		const char *name = (const char *)Arena + shape.Off;
		const char *zero = memchr(name, 0, shape.Len);
		const size_t length = zero != NULL ? (size_t)(zero - name) : shape.Len;
		if (length + 1 > room)
		{
			free(line);
			room = length + 1;
			line = allocate(room);
		}
		memcpy(line, name, length);
		line[length] = '\n';
		writeLine(line, length + 1);
	}
	free(line);
}

int main(int argc, char **argv)
{
	if (argc != 2)
	{
		fputs("usage: load_floor FILE.ig\n", stderr);
		return StatusUsage;
	}
	Path = argv[1];
	/* Only a regular file, opened without waiting, as brindle opens it. */
	Fd = open(Path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
	struct stat info;
	if (Fd < 0)
		failWith(StatusIo, "cannot open: %s", strerror(errno));
	if (fstat(Fd, &info) != 0 || !S_ISREG(info.st_mode))
		failWith(StatusIo, "not a regular file");
	if ((uint64_t)info.st_size > MAX_FILE_SIZE)
		failWith(StatusIo, "larger than %u bytes", MAX_FILE_SIZE);
	Size = (uint64_t)info.st_size;
	/* The arena exists from the start, so that an empty string has a place. */
	arenaGrow(0);

	TGroup group;
	readGroup(&group);
	close(Fd);
	printShapeNames(&group);
	return StatusListed;
}
