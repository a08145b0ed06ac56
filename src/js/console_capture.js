// Console capture.
