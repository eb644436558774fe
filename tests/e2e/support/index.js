'use strict';
// Everything a story needs, from one place:
//   const { startApp, startService, setOnline, ... } = require('./support');

module.exports = {
  ...require('./app'),
  ...require('./service'),
  ...require('./network'),
  ...require('./keyring'),
  ...require('./x11'),
  ...require('./display'),
  ...require('./wait'),
  hookSelector: require('./webdriver').hookSelector,
};
