# AddressSanitizer and UndefinedBehaviorSanitizer; any report aborts the run.
set(SANITIZER_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
