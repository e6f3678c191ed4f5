/* Quorvel_LiDAR: LAS 1.0-1.2 layouts, file and argument checks,
 * index-carrying quicksorts and the LAS header update.
 *
 * The layouts mirror the file byte for byte so that a header or a record is
 * read or written as one block; they must stay packed. */
#ifndef QUORVEL_LIDAR_H
#define QUORVEL_LIDAR_H

#include <stdint.h>

#pragma pack(push, 1)

/* Byte-for-byte image of the 227-byte LAS 1.2 public header. A real coordinate is the offset plus
   the scale factor times a record's integer coordinate, which is how update_header computes the
   Max and Min fields. */
typedef struct LAS12Header {
    /* The file signature: four characters with no terminating NUL, which check_las compares
       against "LASF". */
    char LASF[4];
    uint16_t FileSourceID;
    uint16_t GlobalEncoding;
    uint32_t GUIDData1;
    uint16_t GUIDData2;
    uint16_t GUIDData3;
    uint8_t GUIDData4[8];
    uint8_t VersionMajor;
    uint8_t VersionMinor;
    char SystemIdentifier[32];
    char GeneratingSoftware[32];
    uint16_t FileCreationDay;
    uint16_t FileCreationYear;
    uint16_t HeaderSize;
    /* Byte where the first point record starts; update_header and runCellstat seek here before
       reading records, not to HeaderSize. */
    uint32_t OffsetToData;
    uint32_t NumberOfVariableLengthRecords;
    uint8_t PointDataFormatID;
    uint16_t PointDataRecordLength;
    /* Total record count; runCellstat takes its return count from it, and update_header rewrites
       it from the records actually read. */
    uint32_t NumberOfPointReturns;
    /* Slot n-1 counts returns numbered n, for n from 1 to 5; update_header puts a record whose
       return number is 0, 6 or 7 in no slot. */
    uint32_t NumberOfPointsByReturn[5];
    double XScaleFactor;
    double YScaleFactor;
    double ZScaleFactor;
    double XOffset;
    double YOffset;
    double ZOffset;
    /* Each axis stores its maximum before its minimum. */
    double MaxX;
    double MinX;
    double MaxY;
    double MinY;
    double MaxZ;
    double MinZ;
} LAS12Header;

/* The 1.1 header has the same sizes and offsets as 1.2 and differs only at bytes 6-7, which are
   Reserved in place of GlobalEncoding. */
typedef struct LAS11Header {
    char LASF[4];
    uint16_t FileSourceID;
    uint16_t Reserved;
    uint32_t GUIDData1;
    uint16_t GUIDData2;
    uint16_t GUIDData3;
    uint8_t GUIDData4[8];
    uint8_t VersionMajor;
    uint8_t VersionMinor;
    char SystemIdentifier[32];
    char GeneratingSoftware[32];
    uint16_t FileCreationDay;
    uint16_t FileCreationYear;
    uint16_t HeaderSize;
    uint32_t OffsetToData;
    uint32_t NumberOfVariableLengthRecords;
    uint8_t PointDataFormatID;
    uint16_t PointDataRecordLength;
    uint32_t NumberOfPointReturns;
    uint32_t NumberOfPointsByReturn[5];
    double XScaleFactor;
    double YScaleFactor;
    double ZScaleFactor;
    double XOffset;
    double YOffset;
    double ZOffset;
    double MaxX;
    double MinX;
    double MaxY;
    double MinY;
    double MaxZ;
    double MinZ;
} LAS11Header;

/* In the 1.0 header, bytes 4-7 are one reserved word in place of the source id and encoding, and
   bytes 90-93 hold the flight date and year in place of the creation day and year. */
typedef struct LAS10Header {
    char LASF[4];
    uint32_t Reserved;
    uint32_t GUIDData1;
    uint16_t GUIDData2;
    uint16_t GUIDData3;
    uint8_t GUIDData4[8];
    uint8_t VersionMajor;
    uint8_t VersionMinor;
    char SystemIdentifier[32];
    char GeneratingSoftware[32];
    uint16_t FlightDateJulian;
    uint16_t Year;
    uint16_t HeaderSize;
    uint32_t OffsetToData;
    uint32_t NumberOfVariableLengthRecords;
    uint8_t PointDataFormatID;
    uint16_t PointDataRecordLength;
    uint32_t NumberOfPointReturns;
    uint32_t NumberOfPointsByReturn[5];
    double XScaleFactor;
    double YScaleFactor;
    double ZScaleFactor;
    double XOffset;
    double YOffset;
    double ZOffset;
    double MaxX;
    double MinX;
    double MaxY;
    double MinY;
    double MaxZ;
    double MinZ;
} LAS10Header;

/* Point records; bits 0-2 of bitfield are the return number. */
typedef struct LAS12fm0 {
    int32_t X;
    int32_t Y;
    int32_t Z;
    uint16_t Intensity;
    /* A signed byte; callers mask it with 7, so the sign never reaches the return number. */
    int8_t bitfield;
    uint8_t Classification;
    uint8_t ScanAngleRank;
    uint8_t UserData;
    uint16_t PointSourceID;
} LAS12fm0;

/* Format 1 is format 0 followed by an 8-byte GPS time at byte 20. */
typedef struct LAS12fm1 {
    int32_t X;
    int32_t Y;
    int32_t Z;
    uint16_t Intensity;
    int8_t bitfield;
    uint8_t Classification;
    uint8_t ScanAngleRank;
    uint8_t UserData;
    uint16_t PointSourceID;
    double GPSTime;
} LAS12fm1;

/* Format 2 is format 0 followed by red, green and blue at byte 20. */
typedef struct LAS12fm2 {
    int32_t X;
    int32_t Y;
    int32_t Z;
    uint16_t Intensity;
    int8_t bitfield;
    uint8_t Classification;
    uint8_t ScanAngleRank;
    uint8_t UserData;
    uint16_t PointSourceID;
    uint16_t Red;
    uint16_t Green;
    uint16_t Blue;
} LAS12fm2;

/* Format 3 has the GPS time at byte 20, then the three colours at byte 28. */
typedef struct LAS12fm3 {
    int32_t X;
    int32_t Y;
    int32_t Z;
    uint16_t Intensity;
    int8_t bitfield;
    uint8_t Classification;
    uint8_t ScanAngleRank;
    uint8_t UserData;
    uint16_t PointSourceID;
    double GPSTime;
    uint16_t Red;
    uint16_t Green;
    uint16_t Blue;
} LAS12fm3;

#pragma pack(pop)

#ifdef __cplusplus
#include <cstddef>
/* All header versions must share size and offsets. update_header and runCellstat read and write
   any version as one LAS12Header, and check_las reads bytes 24, 25, 104 and 105 directly. */
static_assert(sizeof(LAS12Header) == 227, "LAS 1.2 header is 227 bytes");
static_assert(sizeof(LAS11Header) == 227, "LAS 1.1 header is 227 bytes");
static_assert(sizeof(LAS10Header) == 227, "LAS 1.0 header is 227 bytes");
static_assert(offsetof(LAS12Header, XScaleFactor) == 131, "XScaleFactor at byte 131");
static_assert(offsetof(LAS11Header, XScaleFactor) == 131, "1.1 XScaleFactor at byte 131");
static_assert(offsetof(LAS10Header, XScaleFactor) == 131, "1.0 XScaleFactor at byte 131");
static_assert(offsetof(LAS12Header, OffsetToData) == 96, "OffsetToData at byte 96");
static_assert(offsetof(LAS12Header, PointDataFormatID) == 104, "format id at byte 104");
static_assert(offsetof(LAS12Header, NumberOfPointReturns) == 107, "record count at byte 107");
static_assert(offsetof(LAS12Header, MinZ) == 219, "MinZ at byte 219");
static_assert(offsetof(LAS10Header, FlightDateJulian) == 90, "flight date at byte 90");
static_assert(offsetof(LAS11Header, Reserved) == 6, "1.1 reserved at byte 6");
/* These sizes must agree with kRecordLength in checks.cpp and kRecordSize in header_update.cpp. */
static_assert(sizeof(LAS12fm0) == 20, "format 0 record is 20 bytes");
static_assert(sizeof(LAS12fm1) == 28, "format 1 record is 28 bytes");
static_assert(sizeof(LAS12fm2) == 26, "format 2 record is 26 bytes");
static_assert(sizeof(LAS12fm3) == 34, "format 3 record is 34 bytes");
static_assert(offsetof(LAS12fm0, bitfield) == 14, "return byte at 14");
static_assert(offsetof(LAS12fm0, UserData) == 17, "user data at 17");
static_assert(offsetof(LAS12fm3, Red) == 28, "format 3 colour at 28");

extern "C" {
#endif

/* File and argument checks. */
short file_access(const char *filename);
/* Returns 0 when the name ends in a dot followed by the three-character extension, compared
   case-sensitively; otherwise it prints a reason and returns -1. */
short check_file_extension(const char *filename, const char *extension);
void error_msg(int i, const char *text);
/* Returns -1 on any failure, and 0 when a 1.0 or 1.1 file declares format 2 or 3. Otherwise it
   returns 2 times the minor version plus the format plus 1, which gives 1 to 8. */
short check_las(const char *filename);
short check_YN(const char *text);
void credits(void);
/* Ends the process with -1 instead of returning when the argument fails. */
void check_numeric_argument(const char *str);
/* Ends the process on a name longer than 79 characters, a wrong extension, or an .flt file with no
   .hdr file beside it. */
void check_DEM(const char *str);

/* In-place ascending sorts that carry p_ind along with the keys. */
void l_qs(int32_t *p, int32_t left, int32_t right, int32_t *p_ind);
/* Sorts count keys from index 0 and permutes p_ind along with them. Filling p_ind with 0 to
   count-1 beforehand therefore yields each key's original position. */
void l_quicksort(int32_t *p, int32_t count, int32_t *p_ind);
/* Spawns an OpenMP task for each part down to deep levels, then sorts serially below that. The
   tasks reach other threads only when the call is made inside a parallel region. */
void l_parallel_qs(int32_t *p, int32_t left, int32_t right, int32_t *p_ind, int32_t deep);
/* Opens its own parallel region with a task depth of 15; a count below 2 returns with nothing
   touched. */
void l_parallel_quicksort(int32_t *p, int32_t count, int32_t *p_ind);
void d_qs(double *p, int32_t left, int32_t right, int32_t *p_ind);
void d_quicksort(double *p, int32_t count, int32_t *p_ind);
void d_parallel_qs(double *p, int32_t left, int32_t right, int32_t *p_ind, int32_t deep);
void d_parallel_quicksort(double *p, int32_t count, int32_t *p_ind);

/* LAS header update and new headers. */
void update_header(const char *filename);
/* These three set defaults only: the version, a 227-byte header and data offset, unit scales, and
   zero offsets, counts and bounds. The caller sets the format, the record length and the real
   values. */
void initialize_header10(LAS10Header *ph);
void initialize_header11(LAS11Header *ph);
void initialize_header12(LAS12Header *ph);

#ifdef __cplusplus
}
#endif

#endif
