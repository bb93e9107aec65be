// The hot voxel loops are built twice, for baseline x86-64 and for AVX2, and the program
// picks one when it starts. Only the width of the vectors across voxels differs: each voxel
// gets the same operations in the same order (the build never contracts a * b + c, and fma
// is not among the targets), so both give the same bits. (Not under the thread sanitizer:
// the choice is made before it is ready to watch the code that makes it.)
#pragma once

#if defined(__x86_64__) && defined(__GNUC__) && defined(__ELF__) && !defined(__SANITIZE_THREAD__)
#define VOXEL_LOOP __attribute__((target_clones("avx2", "default")))
#else
#define VOXEL_LOOP
#endif
