// Logs screen.
