// The known games table: the only place where the interface knows games by
// name. Order matters: covers, genres, storage colours (by position), the
// add-game suggestions and the demonstration's sample library all follow it.
export const knownGames = [
  { name: "Baldur's Gate 3", steamAppId: '1086940', genre: 'ROLE-PLAYING', color: '#ba9566' },
  { name: 'Elden Ring', steamAppId: '1245620', genre: 'ACTION RPG', color: '#bbaf72' },
  { name: 'Stardew Valley', steamAppId: '413150', genre: 'FARMING SIM', color: '#89b97c' },
  { name: 'Hollow Knight', steamAppId: '367520', genre: 'METROIDVANIA', color: '#93accd' },
  { name: 'Cyberpunk 2077', steamAppId: '1091500', genre: 'ACTION RPG', color: '#d3d969' },
  { name: 'Hades', steamAppId: '1145360', genre: 'ROGUELIKE', color: '#c67c6b' },
];
