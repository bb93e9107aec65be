// Every text nifticonv prints, in one place.
#pragma once

namespace fmri::nifticonv::msg {

inline constexpr const char* revision = "3: 2/25/10";

inline constexpr const char* title = "Program to convert onefile to 4D NIFTI file\n";
inline constexpr const char* usage_lines[] = {
    "  imgfile onefile name [Pfile.mag from Efile]\n",
    "  outfile pathname.nii\n",
    "  nfr2do: num frames to do [all]\n",
};

// The one %s is the Efile path as given.
inline constexpr const char* cant_open_efile = "Can't open Efile %s!\n";
// err is the EfileCode of the first missing key, for example -6 when "imgsize =" is absent.
inline constexpr const char* read_efile_failed = "read Efile failed  err = %d\n";
// TR is converted with %d, so the value passed must be an int, the milliseconds per frame.
inline constexpr const char* summary_sizes = "\nnslc = %d  nframes = %d  npix = %d  TR = %d msec\n";
inline constexpr const char* summary_spacing = "pixsize = %.3f mm  slspace = %.3f mm\n";
inline constexpr const char* cant_open_input = "Can't open input file %s!\n";
inline constexpr const char* cant_open_output = "Can't open output file %s!\n";
// rotmat sets qfac to 1 or -1, so this prints 1.0 or -1.0; each rot_line then prints three values.
inline constexpr const char* rot_title = "\nRot matrix:  qfac = %.1f\n";
inline constexpr const char* rot_line = "%8.4f %8.4f %8.4f\n";
inline constexpr const char* quaternion = "Quaternion: %.4f %.4f %.4f\n";
inline constexpr const char* offset = "Offset vector: %.1f %.1f %.1f\n";
// The slice number comes before the frame number.
inline constexpr const char* cant_read_image = "Can't read image_file isl, ifr= %d  %d\n";
inline constexpr const char* cant_write_image = "Can't write image_file\n";
inline constexpr const char* done = "\nDone!\n\n";

// Refusals of values the conversion cannot represent or would misread.
inline constexpr const char* efile_bad_number =
    "Efile %s: the number '%s' after \"%s\" is outside the int range or not finite\n";
// Five values: the Efile path, a name, its value, and the two ends of the allowed range.
inline constexpr const char* efile_out_of_range = "Efile %s: %s %d is outside %d..%d\n";
inline constexpr const char* efile_not_positive = "Efile %s: %s %g must be greater than 0\n";
// 2147483648 is 2^31 ms, the bound check_exam states for the time per frame.
inline constexpr const char* efile_tr_too_large =
    "Efile %s: time/frame = %g ms is too large (it must be below 2147483648)\n";
inline constexpr const char* efile_slspace_overflow =
    "Efile %s: slice thick + skip does not fit single precision\n";
inline constexpr const char* efile_stack_too_large =
    "Efile %s: a stack of %d x %d images of %d x %d samples is too large for a file\n";
// The bound after "1.." is the largest nfr2do the run accepts.
inline constexpr const char* nfr2do_out_of_range = "nfr2do = %d is outside 1..%d\n";
// The two names are a RotmatResult's from and to, such as gw_point1 and gw_point3.
inline constexpr const char* points_coincide =
    "Efile %s: corner points %s and %s coincide or lie too close together: no direction\n";
inline constexpr const char* direction_overflow =
    "Efile %s: corner points %s and %s lie too far apart for single precision\n";
inline constexpr const char* orientation_not_finite =
    "Efile %s: the corner points and start_loc give %s that is not finite\n";
inline constexpr const char* output_is_input =
    "Output file %s is the %s %s; refusing to overwrite it\n";
inline constexpr const char* input_ended = "unexpected end of file";

}  // namespace fmri::nifticonv::msg
