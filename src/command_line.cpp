// Command line checks and the run sequence.
#include "run_state.h"

#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

// Keyword table: slot 0 is -DEM and slots 1 to 35 are the metrics in kMetricFlags order, so slot s
// selects kMetricFlags[s - 1]. Ten characters fit the longest keyword, -RNmedian, together with
// its NUL.
const char _optionalArgsArray[36][10] = {
    "-DEM",    "-CNT",   "-Hmin",   "-Hmedian", "-Hmean", "-Hmax",    "-Hstdev",   "-H10",
    "-H20",    "-H30",   "-H40",    "-H50",     "-H60",   "-H70",     "-H80",      "-H90",
    "-Imin",   "-Imedian", "-Imean", "-Imax",   "-Istdev", "-I10",    "-I20",      "-I30",
    "-I40",    "-I50",   "-I60",    "-I70",     "-I80",   "-I90",     "-RNmean",   "-RNmedian",
    "-RNstdev", "-UDmean", "-UDmedian", "-UDstdev"};

// Member pointers to each metric flag, in keyword order. A flag of 0 means the metric is selected,
// and all code here tests against 0.
int32_t RunState::*const kMetricFlags[35] = {
    &RunState::_CNTFlag,     &RunState::_HminFlag,   &RunState::_HmedianFlag,
    &RunState::_HmeanFlag,   &RunState::_HmaxFlag,   &RunState::_HstdevFlag,
    &RunState::_H10Flag,     &RunState::_H20Flag,    &RunState::_H30Flag,
    &RunState::_H40Flag,     &RunState::_H50Flag,    &RunState::_H60Flag,
    &RunState::_H70Flag,     &RunState::_H80Flag,    &RunState::_H90Flag,
    &RunState::_IminFlag,    &RunState::_ImedianFlag, &RunState::_ImeanFlag,
    &RunState::_ImaxFlag,    &RunState::_IstdevFlag, &RunState::_I10Flag,
    &RunState::_I20Flag,     &RunState::_I30Flag,    &RunState::_I40Flag,
    &RunState::_I50Flag,     &RunState::_I60Flag,    &RunState::_I70Flag,
    &RunState::_I80Flag,     &RunState::_I90Flag,    &RunState::_RNmeanFlag,
    &RunState::_RNmedianFlag, &RunState::_RNstdevFlag, &RunState::_UDmeanFlag,
    &RunState::_UDmedianFlag, &RunState::_UDstdevFlag};

// Prints the printf-style message to stdout and ends the process with -1; it never returns.
void fail(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    vprintf(format, args);
    va_end(args);
    exit(-1);
}

namespace {

// Works like fail but prints the usage text before exiting.
[[noreturn]] __attribute__((format(printf, 1, 2))) void failWithUsage(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    vprintf(format, args);
    va_end(args);
    usage();
    exit(-1);
}

// Matches exactly and case-sensitively, so "-hmean" or "-Hmean=1" gives -1, the same as a file
// name or a number.
int keywordSlot(const char *arg)
{
    for (int s = 0; s < 36; ++s)
        if (strcmp(arg, _optionalArgsArray[s]) == 0)
            return s;
    return -1;
}

// Marks of the placement check.
constexpr int32_t kMarkDEM = 3;
constexpr int32_t kMarkMetric = 1;

} // namespace

void usage()
{
    credits();
    puts("\nUsage:");
    puts("Cellstat <LAS File> <Raster Resolution> <Output Prefix>");
    puts("           <Output File Type (ASCII or FLOAT)>");
    puts("           (optional) [-DEM FileName (.asc, .txt, or .flt)]");
    puts("           (optional) [Output Metrics]\n");
    puts("   Metrics:");
    puts("      -CNT(return count)");
    puts("      -Hmin -Hmedian -Hmean -Hmax -Hstdev (return height)");
    puts("      -H10 -H20 -H30 -H40 -H50 -H60 -H70 -H80 -H90 (height percentiles)");
    puts("      -Imin -Imedian -Imean -Imax -Istdev (intensity)");
    puts("      -I10 -I20 -I30 -I40 -I50 -I60 -I70 -I80 -I90 (intensity percentiles)");
    puts("      -RNmean -RNmedian -RNstdev (return number)");
    puts("      -UDmean -UDmedian -UDstdev (user data)\n");
    puts("   If no metrics are specified, all will be computed");
    puts("   Metrics should be placed after the Output File Type\n");
}

// With argc of 1, prints only the usage. With 2 to 4, which is fewer than the program name plus
// four required arguments, it also prints a reason.
void checkBasicArgumentLength(int argc, char **argv)
{
    (void)argv;
    if (argc == 1) {
        usage();
        exit(-1);
    }
    if (argc < 5)
        failWithUsage("\nMissing required arguments\n");
}

// Marks every argument, then checks three things: keywords come after the four required arguments,
// each -DEM has a file name, and no other plain argument appears among the options. Relies on argc
// being at least 5, which checkBasicArgumentLength enforces first.
void checkMetricArgumentPlacement(RunState &rs, int argc, char **argv)
{
    int32_t *argVec = static_cast<int32_t *>(calloc(argc, sizeof(int32_t)));
    if (argVec == nullptr)
        fail("Failed to allocate memory for vector of arguments\n");
    for (int i = 0; i < argc; ++i) {
        int slot = keywordSlot(argv[i]);
        argVec[i] = slot == 0 ? kMarkDEM : slot > 0 ? kMarkMetric : 0;
    }

    // Positions 0 to 4 are the program and its four required arguments, so a keyword there fails,
    // as in "Cellstat -CNT plot.las 1 out FLOAT".
    for (int i = 0; i < 5; ++i)
        if (argVec[i] != 0)
            fail("Metric arguments should be specified AFTER the OutputFileType\n\n");
    if (argVec[argc - 1] == kMarkDEM)
        fail("-DEM should be followed by DEM filename\n");

    // i stops at argc - 2 so that i + 1 stays in range; a trailing -DEM was caught just above.
    for (int i = 5; i <= argc - 2; ++i) {
        if (argVec[i] != kMarkDEM)
            continue;
        if (argVec[i + 1] != 0)
            fail("-DEM should be followed by DEM filename\n");
        const char *name = argv[i + 1];
        size_t len = strlen(name);
        if (len > kMaxFileName)
            fail("\nDEM file name %s is longer than %zu characters\n", name, kMaxFileName);
        // Copies the NUL as well, hence len + 1.
        memcpy(rs._DEMFileName, name, len + 1);
        const char *ext = len >= 3 ? name + len - 3 : nullptr;
        // The last three characters pick the reader: "ground.asc" sets _flagASCII, "ground.flt"
        // sets _flagFLOAT, and anything else fails.
        if (ext != nullptr && strcmp(ext, "asc") == 0)
            rs._flagASCII = 0;
        else if (ext != nullptr && strcmp(ext, "flt") == 0)
            rs._flagFLOAT = 0;
        else
            fail("\nFile extension of %s should be either \"asc\" or  \"flt\"\n", rs._DEMFileName);
    }

    // After position 4, a plain argument is valid only as the name following -DEM, so "... FLOAT
    // -Hmean extra" fails on extra.
    for (int t = 5; t <= argc - 1; ++t)
        if (argVec[t] == 0 && strcmp(argv[t - 1], "-DEM") != 0)
            fail("Invalid argument %s\n", argv[t]);

    free(argVec);
}

// Switches on the flag of each keyword and returns the argument total, counting 2 for -DEM and its
// file name and 1 per metric. A flag already at 0 means the keyword appeared before.
int32_t findOptionalArgs(RunState &rs, int argc, char **argv)
{
    int32_t optionalArgsCnt = 0;
    for (int i = 1; i < argc; ++i) {
        int slot = keywordSlot(argv[i]);
        if (slot < 0)
            continue;
        // A repeated keyword would switch its flag on twice; a repeated
        // "-DEM" could even switch both DEM readers on for one file.
        int32_t &flag = slot == 0 ? rs._DEMFlag : rs.*kMetricFlags[slot - 1];
        if (flag == 0)
            fail("Duplicated argument (%s) found\n", argv[i]);
        flag = 0;
        if (slot == 0) {
            optionalArgsCnt += 2;
        } else {
            rs._metricFlag = 0;
            optionalArgsCnt += 1;
        }
    }
    // A _metricFlag still at -1 means no metric keyword was given, so every metric is switched on;
    // -DEM alone does not count as a metric.
    if (rs._metricFlag == -1)
        for (int32_t RunState::*flag : kMetricFlags)
            rs.*flag = 0;
    return optionalArgsCnt;
}

// For example, with -DEM g.asc and -Hmean the count is 3, so argc must be 8. The resolution, LAS
// file and output type are then checked, and each failure prints the usage.
void checkNoMetricArguments(RunState &rs, int argc, char **argv)
{
    int32_t optionalArgsCnt = findOptionalArgs(rs, argc, argv);
    if (argc != optionalArgsCnt + 5)
        failWithUsage("\nMissing, or excessive number of, arguments\n\n");

    // atof gives infinity for "inf", and an infinite cell size makes every
    // later bound NaN.
    double resolution = atof(argv[2]);
    // The negated test also rejects 0, negatives, NaN and text that atof cannot read, which it
    // returns as 0.
    if (!(resolution > 0) || !std::isfinite(resolution))
        failWithUsage("\n%s is an invalid argument. Resolution should be a positive quantity\n",
                      argv[2]);

    short type = check_las(argv[1]);
    // Rejects both -1 and 0, the result for a 1.0 or 1.1 file that declares format 2 or 3.
    if (type < 1)
        failWithUsage("%s is not a valid LAS file\n", argv[1]);
    rs._LASType = static_cast<uint16_t>(type);

    // Case-sensitive, so "ascii" fails.
    if (strcmp(argv[4], "ASCII") == 0)
        rs._outputTypeFlag = 0;
    else if (strcmp(argv[4], "FLOAT") == 0)
        rs._outputTypeFlag = 1;
    else
        failWithUsage("%s is invalid argument. Output type should be either ASCII of FLOAT\n",
                      argv[4]);
}

// Switches on each attribute vector that a selected metric needs; slot 0, the return count, needs
// none of them.
void determineWorkFlow(RunState &rs)
{
    // True if any flag in the inclusive slot range is 0.
    auto anyOn = [&rs](int first, int last) {
        for (int s = first; s <= last; ++s)
            if (rs.*kMetricFlags[s] == 0)
                return true;
        return false;
    };
    // Indices into kMetricFlags: 1-14 height, 15-28 intensity, 29-31 return
    // number, 32-34 user data.
    if (anyOn(1, 14)) rs._ZFlag = 0;
    if (anyOn(15, 28)) rs._intensityFlag = 0;
    if (anyOn(29, 31)) rs._retNumFlag = 0;
    if (anyOn(32, 34)) rs._userDataFlag = 0;
}

// kMetricSuffixes is indexed like kMetricFlags. For example, an 8-character prefix, a longest
// selected suffix of 9 and ".flt" give 21, which is compared against kMaxFileName.
void checkOutputNameLength(const RunState &rs, char **argv)
{
    // Every name is prefix + suffix + a four-character extension; check the
    // longest this run will write before any work is done.
    size_t longest = 0;
    // Stays empty when no metric is selected, leaving only the prefix and extension to check.
    const char *longestSuffix = "";
    for (int s = 0; s < 35; ++s) {
        if (rs.*kMetricFlags[s] != 0)
            continue;
        size_t len = strlen(kMetricSuffixes[s]);
        if (len > longest) {
            longest = len;
            longestSuffix = kMetricSuffixes[s];
        }
    }
    const char *ext = rs._outputTypeFlag == 0 ? ".asc" : ".flt";
    if (strlen(argv[3]) + longest + strlen(ext) > kMaxFileName)
        fail("\nOutput file name %s%s%s is longer than %zu characters; use a shorter output "
             "prefix\n",
             argv[3], longestSuffix, ext, kMaxFileName);
}

// The row and column counts come from generateIndex, so this runs after it.
void printRasterAttributes(const RunState &rs, char **argv)
{
    printf("File:                    %s\n", argv[1]);
    puts("Attributes of metric raster(s):");
    printf("   Selected resolution:  %7.2f\n", rs._resolution);
    printf("   # Rows:             %6d\n", static_cast<int>(rs._nRasterRows));
    printf("   # Columns:          %6d\n\n", static_cast<int>(rs._nRasterCols));
}

// Frees each attribute vector only when its flag is on, then nulls every pointer, so a second call
// frees nothing twice.
void releaseRunState(RunState &rs)
{
    free(rs._rasterRowCellCount);
    free(rs._rasterCellCount);
    free(rs._xyIndex);
    free(rs._vecX);
    free(rs._vecY);
    if (rs._ZFlag == 0) free(rs._vecZ);
    if (rs._intensityFlag == 0) free(rs._vecIntensity);
    if (rs._retNumFlag == 0) free(rs._vecRetNum);
    if (rs._userDataFlag == 0) free(rs._vecUserData);
    free(rs._ph12);
    rs._rasterRowCellCount = rs._rasterCellCount = nullptr;
    rs._xyIndex = nullptr;
    rs._vecX = rs._vecY = rs._vecZ = nullptr;
    rs._vecIntensity = nullptr;
    rs._vecRetNum = rs._vecUserData = nullptr;
    rs._ph12 = nullptr;
}

// Order matters. The argument and output-name checks run before any file is opened, the header is
// read before the records, the cell index and counts come before the count raster, and the ranking
// comes before any metric stage. Returns 0; every failure exits through fail.
int runCellstat(RunState &rs, int argc, char **argv)
{
    // Wall time: the process clock would sum the time of every thread.
    const auto cstart = std::chrono::steady_clock::now();

    checkBasicArgumentLength(argc, argv);
    checkMetricArgumentPlacement(rs, argc, argv);
    checkNoMetricArguments(rs, argc, argv);
    determineWorkFlow(rs);
    // checkNoMetricArguments has already checked this value as positive and finite.
    rs._resolution = atof(argv[2]);
    // Reads the header bytes again; the earlier check already guaranteed a result of 1 to 8.
    rs._LASType = static_cast<uint16_t>(check_las(argv[1]));
    checkOutputNameLength(rs, argv);

    FILE *fpin = fopen(argv[1], "rb");
    if (fpin == nullptr)
        fail("\nCannot open binary file %s for reading\n\n", argv[1]);
    credits();

    rs._ph12 = static_cast<LAS12Header *>(malloc(sizeof(LAS12Header)));
    if (rs._ph12 == nullptr)
        fail("\nCannot allocate memory for the header of %s\n", argv[1]);
    // One 227-byte read serves every version, since the layouts share all offsets.
    if (fread(rs._ph12, sizeof(LAS12Header), 1, fpin) != 1)
        fail("\nCannot read the 227-byte header of %s: the file is shorter\n\n", argv[1]);
    if (fseek(fpin, rs._ph12->OffsetToData, SEEK_SET) != 0)
        fail("\nCannot seek to the point records of %s\n\n", argv[1]);
    // The return count comes from the header, not from the file size.
    rs._nReturns = rs._ph12->NumberOfPointReturns;

    readLasIntoVectors(rs, argv, fpin);
    fclose(fpin);

    generateIndex(rs);
    printRasterAttributes(rs, argv);
    cmpCellFrequency(rs);
    cmpMaxCellFrequency(rs, rs._rasterCellCount);
    writeCNT2File(rs, argv);

    // The ranking is skipped when only the return count was selected.
    if (rs._ZFlag == 0 || rs._intensityFlag == 0 || rs._retNumFlag == 0 || rs._userDataFlag == 0) {
        sortIndex(rs, rs._xyIndex);
        if (rs._ZFlag == 0) cmpHeightMetrics(rs, argv);
        if (rs._intensityFlag == 0) cmpIntensityMetrics(rs, argv);
        if (rs._retNumFlag == 0) cmpRetNumMetrics(rs, argv);
        if (rs._userDataFlag == 0) cmpUserDataMetrics(rs, argv);
    }

    releaseRunState(rs);

    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - cstart;
    printf("\nCompleted in %.3f seconds\n", elapsed.count());
    return 0;
}
