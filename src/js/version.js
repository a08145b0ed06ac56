// The page's version and build label, shown in the side menu and the about
// screen and compared with the published version by the update check.
var APP_VERSION = BuildSettings.APP_VERSION;
var APP_BUILD = BuildSettings.APP_BUILD;
