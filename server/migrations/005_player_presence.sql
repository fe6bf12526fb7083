-- The world's own running time in seconds, stored with its checkpoints and
-- at the stop: a clock that jumps or a restored backup moves it no more than
-- the world ran.
ALTER TABLE world ADD COLUMN running_seconds INTEGER NOT NULL DEFAULT 0;
-- A player's last presence in the world on that running time: written at
-- the join, with its saves while online, after it left and at the stop.
-- NULL: never in the world. Players who joined before count as present now.
ALTER TABLE players ADD COLUMN present_at INTEGER;
UPDATE players SET present_at = 0 WHERE substr(last_connected_at, 1, 4) <> '0001';
CREATE INDEX player_presence ON players (present_at);
-- The look-ups of a player's removal: its items, missions, pets, and what
-- refers to them.
CREATE INDEX item_player ON item_locations (player_id);
CREATE INDEX item_mission ON item_locations (mission_id);
CREATE INDEX mission_owner ON missions (owner_id);
CREATE INDEX mission_key_mission ON mission_keys (mission_id);
CREATE INDEX pet_owner ON pets (owner_id);
CREATE INDEX buddy_of ON buddies (buddy_id);
CREATE INDEX team_leader ON teams (leader_id);
-- Default characters of the login port not in the world yet: a join takes
-- them off; the next start removes those still here and gives their ids back.
CREATE TABLE unjoined_default_characters (id INTEGER PRIMARY KEY REFERENCES players (id) ON DELETE CASCADE);
INSERT INTO unjoined_default_characters
SELECT p.id FROM players p JOIN characters c ON c.id = p.id
WHERE substr(p.last_connected_at, 1, 4) = '0001' AND c.name = 'Local Explorer ' || c.id;
