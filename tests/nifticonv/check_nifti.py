"""Checks a file written by nifticonv with a real NIfTI reader (nibabel).

Usage: check_nifti.py FILE.nii STACK EXPECT_JSON
EXPECT_JSON holds npix, nslc, nframes (of the stack), nfr2do, reverse_rows, pixdim
(4 values), qfac, directions (3 unit vectors: voxel axes 0, 1, 2 as the corner points give
them), offset (3 values). Prints one line per failed check; exit status 0 when all pass.
"""
import json
import sys

import nibabel
import numpy as np


def main():
    nii_path, stack_path, expect = sys.argv[1], sys.argv[2], json.loads(sys.argv[3])
    failures = []

    def check(ok, what):
        if not ok:
            failures.append(what)

    img = nibabel.load(nii_path)
    hdr = img.header
    npix, nslc, nfr2do = expect["npix"], expect["nslc"], expect["nfr2do"]

    check(isinstance(img, nibabel.Nifti1Image), f"not read as single-file NIfTI-1: {type(img)}")
    check(img.shape == (npix, npix, nslc, nfr2do), f"shape {img.shape}")
    check(int(hdr["datatype"]) == 4, f"datatype {hdr['datatype']}")
    check(img.get_data_dtype() == np.dtype(np.int16), f"data type {img.get_data_dtype()}")
    check(hdr.get_xyzt_units() == ("mm", "sec"), f"units {hdr.get_xyzt_units()}")
    check(np.allclose(hdr["pixdim"][1:5], expect["pixdim"], rtol=1e-6), f"pixdim {hdr['pixdim']}")
    check(float(hdr["pixdim"][0]) == expect["qfac"], f"qfac {hdr['pixdim'][0]}")
    qform, qcode = img.get_qform(coded=True)
    check(int(qcode) == 1, f"qform_code {qcode}")
    check(int(hdr["sform_code"]) == 0, f"sform_code {hdr['sform_code']}")

    # The affine that follows from the quaternion, qfac, pixdim and offset: each voxel axis
    # runs along the corner points' direction by its voxel size, and voxel 0 sits at the offset.
    affine = img.affine
    for axis in range(3):
        want = np.array(expect["directions"][axis]) * expect["pixdim"][axis]
        check(np.allclose(affine[:3, axis], want, atol=1e-4),
              f"affine column {axis} {affine[:3, axis]}, expected {want}")
    check(np.allclose(affine[:3, 3], expect["offset"], atol=1e-3),
          f"offset {affine[:3, 3]}, expected {expect['offset']}")
    check(np.allclose(qform, affine), "qform and affine differ")

    # Voxel (i, j, slice, frame): column i, row j of the stack image slice * nframes + frame,
    # rows counted from the other end when they are reversed.
    data = np.asanyarray(img.dataobj)
    stack = np.fromfile(stack_path, dtype="<i2")
    for frame in range(nfr2do):
        for slc in range(nslc):
            k = slc * expect["nframes"] + frame
            image = stack[k * npix * npix:(k + 1) * npix * npix].reshape(npix, npix)
            if expect["reverse_rows"]:
                image = image[::-1, :]
            if not np.array_equal(data[:, :, slc, frame], image.T):
                check(False, f"voxels of slice {slc} frame {frame} differ from stack image {k}")
    check(np.array_equal(img.get_fdata()[..., 0], data[..., 0].astype(float)), "scaling is not identity")

    for f in failures:
        print(f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
