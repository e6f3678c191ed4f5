// File and argument checks of the Quorvel LiDAR library, and its banner.
#include "Quorvel_LiDAR.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Versions and formats are printed as one character, the number plus '0'.
char digitChar(unsigned value) { return static_cast<char>(value + 48); }

// Assembles a little-endian 16-bit value whatever the host byte order; for example, bytes 0x1C
// 0x00 give 28.
uint16_t readLE16(const unsigned char *b) { return static_cast<uint16_t>(b[0] | (b[1] << 8)); }

// Record length required by each accepted point format.
const uint16_t kRecordLength[4] = {20, 28, 26, 34};

} // namespace

extern "C" {

// Tests existence and read permission by opening the file, returning 0 on success and -1 with a
// message otherwise.
short file_access(const char *filename)
{
    FILE *f = fopen(filename, "r");
    if (f == nullptr) {
        printf("Unable to open file %s in file_access()\n", filename);
        return -1;
    }
    fclose(f);
    return 0;
}

short check_file_extension(const char *filename, const char *extension)
{
    size_t n = strlen(filename);
    // A name needs at least one character before the dot and the three-character extension, so
    // "a.las" passes and ".las" does not.
    if (n <= 4) {
        printf("\nFile name (%s) is too short\n", filename);
        return -1;
    }
    if (filename[n - 4] != '.') {
        printf("\nExtension of file %s should be preceeded by a dot (.)\n", filename);
        return -1;
    }
    // The comparison is case-sensitive, so "plot.LAS" is rejected.
    if (strcmp(filename + n - 3, extension) != 0) {
        printf("\nFile extension of %s is not .%s\n", filename, extension);
        return -1;
    }
    return 0;
}

// Codes other than 1 to 3 print nothing.
void error_msg(int i, const char *text)
{
    switch (i) {
    case 1: printf("\nFile %s does NOT exist\n", text); break;
    case 2: printf("\nFile %s already exists\n", text); break;
    case 3: printf("\nSame file name (%s) has been specified twice\n", text); break;
    default: break;
    }
}

// Checks run in this order: existence, extension, signature, length, version, format, record
// length. Each failure prints why and returns -1.
short check_las(const char *filename)
{
    if (file_access(filename) < 0) {
        error_msg(1, filename);
        return -1;
    }
    if (check_file_extension(filename, "las") < 0)
        return -1;

    FILE *f = fopen(filename, "rb");
    if (f == nullptr) {
        printf("Unable to open file %s in file_access()\n", filename);
        return -1;
    }
    // Everything the check needs lies in the first 107 bytes.
    unsigned char head[107];
    size_t got = fread(head, 1, sizeof head, f);
    fclose(f);

    // Fewer than four bytes cannot hold the signature, so an empty file fails here rather than at
    // the length test.
    if (got < 4 || memcmp(head, "LASF", 4) != 0) {
        printf("\n%s is not a valid .las file\n\n", filename);
        return -1;
    }
    if (got < sizeof head) {
        printf("\n%s is too short to be a LAS file: it ends at byte %zu, before the "
               "point record length and count\n\n",
               filename, got);
        return -1;
    }
    // Bytes 24 and 25 hold the version, 104 the format and 105-106 the record length; these
    // offsets are the same in all three header versions.
    unsigned major = head[24];
    unsigned minor = head[25];
    unsigned format = head[104];
    unsigned length = readLE16(head + 105);

    if (major != 1) {
        printf("\nCannot handle las files of version %c.x\n", digitChar(major));
        return -1;
    }
    if (minor > 2) {
        printf("\nCannot handle las files of version %c.%c\n", digitChar(major), digitChar(minor));
        return -1;
    }
    if (format > 3) {
        printf("\nPointDataFormatID in %s is %c. Only 0, 1, 2, or 3 is accepted\n", filename,
               digitChar(format));
        return -1;
    }
    // 1.0 and 1.1 define no layout for formats 2 and 3, so their record length goes unchecked. The
    // result 0 keeps this case apart from both failure and the typed results.
    if (minor < 2 && format >= 2)
        return 0;
    // For example, format 1 needs a record length of 28, and a matching 1.2 file then returns
    // 2*2+1+1 = 6.
    if (length != kRecordLength[format]) {
        printf("\nData format of %s (%c) is incompatible with Length of Data Record (%d)\n",
               filename, digitChar(format), static_cast<int>(length));
        return -1;
    }
    // 1.0 -> 1, 2; 1.1 -> 3, 4; 1.2 -> 5, 6, 7, 8.
    return static_cast<short>(2 * minor + format + 1);
}

// Accepts exactly one character: Y, N, y or n. "yes" is rejected.
short check_YN(const char *text)
{
    if (strcmp(text, "Y") == 0 || strcmp(text, "N") == 0 || strcmp(text, "y") == 0 ||
        strcmp(text, "n") == 0)
        return 0;
    printf("\nASCII Header Flag should be either Y (y) or N (n)\n");
    return -1;
}

void credits(void)
{
    printf("\n\n Cellstat: per-cell statistics of LiDAR point clouds, written and maintained by "
           "the Cellstat developers");
    printf("\n Built on the Quorvel LiDAR library");
    printf("\n Questions and reports: the project's issue tracker");
    printf("\n\n");
}

// Allows only digits, at most one dot and at most one dash, placed anywhere. "-1.5" passes, while
// "1e3" and "1.2.3" fail; a failure ends the process with -1.
void check_numeric_argument(const char *str)
{
    int dots = 0;
    int dashes = 0;
    bool valid = true;
    for (const char *c = str; *c != '\0'; ++c) {
        if (*c == '.')
            ++dots;
        else if (*c == '-')
            ++dashes;
        else if (*c < '0' || *c > '9')
            valid = false;
    }
    if (dots > 1 || dashes > 1 || strcmp(str, ".") == 0 || strcmp(str, "-") == 0)
        valid = false;
    if (!valid) {
        printf("\nInvalid argument value (%s)\n", str);
        exit(-1);
    }
}

// For an .flt name, builds the header name by replacing the last four characters, so "dem.flt"
// becomes "dem.hdr". The 79-character limit keeps the stem, ".hdr" and the NUL within the 80-byte
// buffer.
void check_DEM(const char *str)
{
    // The header name is built in an 80-character buffer.
    if (strlen(str) > 79) {
        printf("\nDEM file name %s is longer than 79 characters\n", str);
        exit(-1);
    }
    if (check_file_extension(str, "asc") < 0 && check_file_extension(str, "flt") < 0) {
        printf("\nDEM file extension should be either '.asc' (ASCII) or '.flt' (floating point "
               "binary)\n");
        exit(-1);
    }
    // An ASCII DEM needs no companion file.
    if (check_file_extension(str, "flt") < 0)
        return;
    char hdrname[80];
    size_t stem = strlen(str) - 4;
    memcpy(hdrname, str, stem);
    strcpy(hdrname + stem, ".hdr");
    if (file_access(hdrname) < 0) {
        printf("\nFloating point binary DEM files also require a ASCII header file ('.hdr')\n");
        exit(-1);
    }
}

} // extern "C"
