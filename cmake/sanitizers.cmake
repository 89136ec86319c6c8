# AddressSanitizer and UndefinedBehaviorSanitizer; any report aborts the run.
set(SANITIZER_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
# GCC's shared UBSan runtime, loaded beside ASan's, ignores log_path and can
# only write to standard error; linked in statically it honours it, so the
# tests can collect its reports like ASan's.
set(SANITIZER_LINK_FLAGS ${SANITIZER_FLAGS} -static-libubsan)
