// Placeholder until the real interface lands. Replacing the loading line shows
// that the bundled script ran.
(function () {
  'use strict';
  var status = document.getElementById('status');
  if (status) {
    status.textContent = 'Интерфейс готовится. Загляните чуть позже.';
  }
})();
