// Rewriting a LAS header from its records, and defaults for new headers.
#include "Quorvel_LiDAR.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Record size of each LAS type returned by check_las (index 1 to 8).
const size_t kRecordSize[9] = {0, 20, 28, 20, 28, 20, 28, 26, 34};

// Running extremes of the raw integer coordinates; they are scaled to real units only once, after
// the scan.
struct Extremes {
    int32_t maxX = -2147483646, minX = 2147483646;
    int32_t maxY = -2147483646, minY = 2147483646;
    int32_t maxZ = -10000000, minZ = 10000000;
};

// Fields shared by the three header versions; version-specific bytes
// 4 to 7 and 90 to 93 are set by the callers.
template <typename Header>
void initializeCommon(Header *ph, uint8_t minor)
{
    // Four signature bytes and no terminating NUL.
    memcpy(ph->LASF, "LASF", 4);
    ph->GUIDData1 = 0;
    ph->GUIDData2 = 0;
    ph->GUIDData3 = 0;
    ph->GUIDData4[0] = 0;
    ph->VersionMajor = 1;
    ph->VersionMinor = minor;
    ph->SystemIdentifier[0] = 0;
    // Copies 24 bytes, the 23-character name and its NUL; the rest of the 32-byte field is not
    // written.
    memcpy(ph->GeneratingSoftware, "Quorvel LiDAR Utilities", 24);
    // With no variable length records, the points start right after the 227-byte header.
    ph->HeaderSize = 227;
    ph->OffsetToData = 227;
    ph->NumberOfVariableLengthRecords = 0;
    // The format and record length stay 0 for the caller to set.
    ph->PointDataFormatID = 0;
    ph->PointDataRecordLength = 0;
    ph->NumberOfPointReturns = 0;
    // Indexed: a reference to a member of the packed header would be misaligned.
    for (int n = 0; n < 5; ++n)
        ph->NumberOfPointsByReturn[n] = 0;
    ph->XScaleFactor = ph->YScaleFactor = ph->ZScaleFactor = 1.0;
    ph->XOffset = ph->YOffset = ph->ZOffset = 0.0;
    ph->MaxX = ph->MinX = ph->MaxY = ph->MinY = ph->MaxZ = ph->MinZ = 0.0;
}

} // namespace

extern "C" {

// Counts the records, the per-return totals and the integer extremes in one pass, scales the
// extremes, and writes the whole header back over the file's first 227 bytes.
void update_header(const char *filename)
{
    short LASType = check_las(filename);
    if (LASType < 0)
        exit(-1);
    if (LASType == 0) {
        // LAS 1.0 and 1.1 define no record layout for formats 2 and 3, so
        // there is nothing to count the header from.
        printf("\n%s declares a point format that its LAS version does not define; its header "
               "was not updated\n",
               filename);
        exit(-1);
    }

    FILE *f = fopen(filename, "r+b");
    if (f == nullptr) {
        printf("\nCannot open binary file %s for header update\n\n", filename);
        exit(-1);
    }
    LAS12Header *ph = static_cast<LAS12Header *>(malloc(sizeof(LAS12Header)));
    if (ph == nullptr) {
        printf("\nCannot allocate memory for storing %s header information\n", filename);
        exit(-1);
    }
    if (fread(ph, sizeof(LAS12Header), 1, f) != 1) {
        printf("\nCannot read the 227-byte header of %s\n\n", filename);
        exit(-1);
    }
    // Indexed by the check_las result; for example, a 1.2 format 1 file (type 6) reads 28-byte
    // records.
    const size_t recordSize = kRecordSize[LASType];
    unsigned char *record = static_cast<unsigned char *>(malloc(recordSize));
    if (record == nullptr) {
        printf("\nCannot allocate memory for storing a record of information from %s\n", filename);
        exit(-1);
    }

    uint32_t count = 0;
    uint32_t byReturn[5] = {0, 0, 0, 0, 0};
    Extremes e;
    // If the seek fails, no record is read and the header is written with zero counts and bounds.
    if (fseek(f, ph->OffsetToData, SEEK_SET) == 0) {
        // Only whole records are counted; a trailing partial record ends the loop.
        while (fread(record, recordSize, 1, f) == 1) {
            LAS12fm0 r;
            // All four formats begin with the same 20 bytes, so the format 0 view serves each of
            // them, and the copy gives its fields proper alignment.
            memcpy(&r, record, sizeof r);
            if (e.maxX < r.X) e.maxX = r.X;
            if (e.minX > r.X) e.minX = r.X;
            if (e.maxY < r.Y) e.maxY = r.Y;
            if (e.minY > r.Y) e.minY = r.Y;
            if (e.maxZ < r.Z) e.maxZ = r.Z;
            if (e.minZ > r.Z) e.minZ = r.Z;
            // A return number of 0, 6 or 7 adds to the total but to no per-return slot.
            int n = r.bitfield & 7;
            if (n >= 1 && n <= 5)
                ++byReturn[n - 1];
            ++count;
        }
    }
    free(record);

    ph->NumberOfPointReturns = count;
    for (int n = 0; n < 5; ++n)
        ph->NumberOfPointsByReturn[n] = byReturn[n];
    if (count == 0) {
        // No records, no extent: zero bounds rather than the scan's start values.
        ph->MaxX = ph->MinX = ph->MaxY = ph->MinY = ph->MaxZ = ph->MinZ = 0.0;
    } else {
        // Real bound = offset + scale times the raw extreme; for example, offset 500000, scale
        // 0.01 and raw 12345 give 500123.45.
        ph->MaxX = ph->XOffset + ph->XScaleFactor * e.maxX;
        ph->MinX = ph->XOffset + ph->XScaleFactor * e.minX;
        ph->MaxY = ph->YOffset + ph->YScaleFactor * e.maxY;
        ph->MinY = ph->YOffset + ph->YScaleFactor * e.minY;
        ph->MaxZ = ph->ZOffset + ph->ZScaleFactor * e.maxZ;
        ph->MinZ = ph->ZOffset + ph->ZScaleFactor * e.minZ;
    }

    // All 227 bytes go back. The version-specific bytes 4-7 and 90-93 were read from this same
    // file, so they return unchanged.
    rewind(f);
    bool written = fwrite(ph, sizeof(LAS12Header), 1, f) == 1;
    // Buffered data may fail to reach the file only at close, so the close result counts toward
    // success.
    written = (fclose(f) == 0) && written;
    free(ph);
    if (!written) {
        printf("\nCannot write the updated header of %s\n\n", filename);
        exit(-1);
    }
    // Starts with a carriage return and ends with no newline, so a later message that begins with
    // a carriage return overwrites it.
    printf("\rHeader of file %s has been updated    ", filename);
}

// Zeroes the 1.0-specific bytes 4-7 and 90-93; initializeCommon sets all the other fields.
void initialize_header10(LAS10Header *ph)
{
    initializeCommon(ph, 0);
    ph->Reserved = 0;
    ph->FlightDateJulian = 0;
    ph->Year = 0;
}

// Zeroes the 1.1-specific fields; the reserved word at bytes 6-7 becomes 0.
void initialize_header11(LAS11Header *ph)
{
    initializeCommon(ph, 1);
    ph->FileSourceID = 0;
    ph->Reserved = 0;
    ph->FileCreationDay = 0;
    ph->FileCreationYear = 0;
}

void initialize_header12(LAS12Header *ph)
{
    initializeCommon(ph, 2);
    ph->FileSourceID = 0;
    ph->GlobalEncoding = 0;
    ph->FileCreationDay = 0;
    ph->FileCreationYear = 0;
}

} // extern "C"
