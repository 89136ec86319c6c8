"""The skips a green run may have: each a test that cannot run in one of the
builds or systems the test command runs, with where its proof is made
instead. Any other skip fails its test (tests/run_class.py).

ALLOWED: (CTest names, a full-match regular expression; the skip's reason, a
search pattern; why the skip is allowed).
"""
import re

ALLOWED = (
    # The desktops each system has.
    (r"desktop\.wayland\.labwc", r"^labwc is not installed here",
     "Debian 12 has no labwc: the Debian 13 desktop suite (debian13.desktops) runs this class"),
    (r"desktop\.wayland\.no_(plugin|compositor)", r"^Qt's Wayland plugin is (not )?installed where the programs run",
     "of the two, the one that fits the Qt where the programs run: the native builds have the plugin,"
     " the armhf sysroot and a fresh root not"),
    # What the OpenCV of each build has.
    (r"grabshot\.webcam\.other_backends", r"^this grabshot's OpenCV has no GStreamer backend$",
     "the OpenCV the packages carry has none; the sanitizer suite, on Debian's OpenCV, runs these"),
    (r"refmatch\.address_space_limit", r"^(AddressSanitizer maps|Debian's shared OpenCV brings)",
     "no address-space limit leaves room for these; the native and armhf suites run it on the packages' OpenCV"),
    (r"hostile\.(opencv_settings|too_few_descriptors)", r"Debian's OpenCV",
     "Debian's OpenCV acts before main; the native and armhf suites hold the programs to it on the packages' OpenCV"),
    (r"grabshot\.no_camera|faults\.grabshot\.disk",
     r"LeakSanitizer does not work under ptrace|a sanitized build's leak check cannot run under strace",
     "the sanitizer build's leak checker refuses strace; the native and armhf suites trace these"),
    # What one build tree has of the packages.
    (r"packages\.upgrade\.\w+", r"^REPOSITORY_PACKAGES has no \w+ package for ",
     "a suite's build has one release's package; the test command's repository block passes all six"
     " and runs these"),
    # What qemu-user changes: the programs run inside the emulator's process.
    (r"(refmatch|grabshot)\.threads|hostile\.standard_streams|refmatch\.address_space_limit",
     r"^(under )?qemu-user ",
     "the emulator's own threads, files and mappings are in the program's process; the native suite runs these"),
    (r"grabshot\.webcam\.(damaged_frames|other_backends)|fakecam\.real_clients(_see_the_damage)?",
     r"(software camera is the target's|under the emulator$)",
     "other programs of this machine and the target's software camera do not meet; the native suite runs these"),
)


def why_allowed(name, reason):
    """Why the skip of a test of the CTest test NAME for REASON is allowed,
    or None."""
    for names, pattern, why in ALLOWED:
        if re.fullmatch(names, name) and re.search(pattern, reason):
            return why
    return None
