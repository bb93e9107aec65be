"""Compares join's output with the template it was given, read with nibabel.

Usage: compare_nifti.py TEMPLATE OUTPUT MODE
MODE "raw": the stored values and the scale fields are the template's.
MODE "scaled:SLOPE:INTER:TOL": the scale fields are SLOPE and INTER (as the header stores
them), and the scaled values lie within TOL of the template's. Every other header field (geometry, both orientations with their
codes, units, TR, intent, description) must be the template's; the data type is int16.
Prints one line per failed check; exit status 0 when all pass.
"""
import sys

import nibabel
import numpy as np

# Fields join sets itself rather than taking from the template.
OWN_FIELDS = {"datatype", "bitpix", "vox_offset", "scl_slope", "scl_inter"}


def main():
    tmpl_path, out_path, mode = sys.argv[1], sys.argv[2], sys.argv[3]
    failures = []

    def check(ok, what):
        if not ok:
            failures.append(what)

    tmpl, out = nibabel.load(tmpl_path), nibabel.load(out_path)
    th, oh = tmpl.header, out.header
    check(type(out) is type(tmpl), f"read as {type(out).__name__}, template {type(tmpl).__name__}")
    check(out.get_data_dtype() == np.dtype(np.int16), f"data type {out.get_data_dtype()}")
    check(out.shape == tmpl.shape, f"shape {out.shape}, template {tmpl.shape}")
    check(np.array_equal(out.affine, tmpl.affine), "affine differs")
    for code in ("qform", "sform"):
        t_mat, t_code = getattr(tmpl, f"get_{code}")(coded=True)
        o_mat, o_code = getattr(out, f"get_{code}")(coded=True)
        check(int(o_code) == int(t_code), f"{code} code {o_code}, template {t_code}")
        check(t_mat is None or np.array_equal(o_mat, t_mat), f"{code} differs")
    for key in th.keys():
        if key in OWN_FIELDS or key not in oh:
            continue
        if not np.array_equal(th[key], oh[key]):
            check(False, f"header field {key}: {oh[key]}, template {th[key]}")

    raw_out = np.asanyarray(out.dataobj.get_unscaled())
    if mode == "raw":
        raw_tmpl = np.asanyarray(tmpl.dataobj.get_unscaled())
        check(np.array_equal(raw_out, raw_tmpl), "stored values differ from the template's")
        for key in ("slope", "inter"):
            t, o = getattr(tmpl.dataobj, key), getattr(out.dataobj, key)
            check(o == t, f"scl_{key} {o}, template {t}")
    else:
        _, slope, inter, tol = mode.split(":")
        # nibabel moves the scale fields from the header to the data proxy when it loads.
        stored = oh["scl_slope"].dtype.type
        o_slope, o_inter = out.dataobj.slope, out.dataobj.inter
        check(o_slope == stored(float(slope)), f"scl_slope {o_slope}, expected {slope}")
        check(o_inter == stored(float(inter)), f"scl_inter {o_inter}, expected {inter}")
        err = np.max(np.abs(out.get_fdata() - tmpl.get_fdata()))
        check(err <= float(tol), f"values differ from the template's by up to {err} (allowed {tol})")

    for f in failures:
        print(f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
