// (filled in with the connect logic)
