# packaging: filled in later
