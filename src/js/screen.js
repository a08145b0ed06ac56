// Main card, settings and theme.
var ScreenModule = {};
