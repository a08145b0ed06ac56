// (filled in with its screens)
