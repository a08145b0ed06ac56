// Update check.
var UpdateChecker = { current: "0.0.0", check: function () { return Promise.resolve(false); } };
