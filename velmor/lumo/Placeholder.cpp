// Returns the constant 1 and neither reads nor changes any state.
int velmorLumoPlaceholder() { return 1; }
