// Index-carrying quicksorts. The serial and the task-parallel sort run the
// same partition steps on the same ranges, so both leave the keys and the
// carried indices in exactly the same arrangement whatever the thread count.
#include "Quorvel_LiDAR.h"

#include <omp.h>

namespace {

// One partition step of p[left..right]; leaves i and j as the bounds of the
// right and left parts. Both scans stop on keys equal to the pivot (and, for
// doubles, on NaN), so equal keys are exchanged too.
template <typename Key>
void partition(Key *p, int32_t left, int32_t right, int32_t *p_ind, int32_t &i, int32_t &j)
{
    const Key v = p[(left + right) / 2];
    i = left;
    j = right;
    do {
        while (p[i] < v && i < right)
            ++i;
        while (v < p[j] && j > left)
            --j;
        if (i <= j) {
            Key key = p[i];
            p[i] = p[j];
            p[j] = key;
            int32_t ind = p_ind[i];
            p_ind[i] = p_ind[j];
            p_ind[j] = ind;
            ++i;
            --j;
        }
    } while (i <= j);
}

template <typename Key>
void serialSort(Key *p, int32_t left, int32_t right, int32_t *p_ind)
{
    // Recursion only into left parts; right parts are taken by the loop.
    while (left < right) {
        int32_t i, j;
        partition(p, left, right, p_ind, i, j);
        if (left < j)
            serialSort(p, left, j, p_ind);
        left = i;
    }
}

template <typename Key>
void parallelSort(Key *p, int32_t left, int32_t right, int32_t *p_ind, int32_t deep)
{
    if (left >= right)
        return;
    int32_t i, j;
    partition(p, left, right, p_ind, i, j);
    if (left < j) {
        if (deep != 0) {
#pragma omp task untied firstprivate(p, p_ind, left, j, deep)
            parallelSort(p, left, j, p_ind, deep - 1);
        } else {
            serialSort(p, left, j, p_ind);
        }
    }
    if (i < right) {
        if (deep != 0) {
#pragma omp task untied firstprivate(p, p_ind, i, right, deep)
            parallelSort(p, i, right, p_ind, deep - 1);
        } else {
            serialSort(p, i, right, p_ind);
        }
    }
}

template <typename Key>
void parallelEntry(Key *p, int32_t count, int32_t *p_ind)
{
    if (count < 2)
        return;
#pragma omp parallel
    {
#pragma omp single nowait
        parallelSort(p, 0, count - 1, p_ind, 15);
    }
}

} // namespace

extern "C" {

void l_qs(int32_t *p, int32_t left, int32_t right, int32_t *p_ind) { serialSort(p, left, right, p_ind); }

void l_quicksort(int32_t *p, int32_t count, int32_t *p_ind) { serialSort(p, 0, count - 1, p_ind); }

void l_parallel_qs(int32_t *p, int32_t left, int32_t right, int32_t *p_ind, int32_t deep)
{
    parallelSort(p, left, right, p_ind, deep);
}

void l_parallel_quicksort(int32_t *p, int32_t count, int32_t *p_ind) { parallelEntry(p, count, p_ind); }

void d_qs(double *p, int32_t left, int32_t right, int32_t *p_ind) { serialSort(p, left, right, p_ind); }

void d_quicksort(double *p, int32_t count, int32_t *p_ind) { serialSort(p, 0, count - 1, p_ind); }

void d_parallel_qs(double *p, int32_t left, int32_t right, int32_t *p_ind, int32_t deep)
{
    parallelSort(p, left, right, p_ind, deep);
}

void d_parallel_quicksort(double *p, int32_t count, int32_t *p_ind) { parallelEntry(p, count, p_ind); }

} // extern "C"
